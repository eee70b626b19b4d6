// The pool handle: backend requests, not-read-only reports and the shared slots.
#include "servers_pool/pool/pool_handle.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/logger.hpp"

namespace servers_pool::pool {

// Obtains backends for callers, first through a shared lane and otherwise by asking the actor over
// a channel. request_backend tries an immediate take, then joins the lane's wait, and turns to
// request_from_actor only when the lane leaves the request unsettled. A ReplyWait keeps the
// put-back sender next to the receiver, so that an answer nobody read can still return its
// backend. The lane directory is cached in the handle and reloaded when the board's version has
// changed.
void ReplyWait::give_back_unread() noexcept {
    if (!armed_) {
        return;
    }
    // Cleared before the rest, so a second call returns at the top and cannot give the same
    // backend back twice.
    armed_ = false;
    // Closed first: an answer sent from now on comes back to its sender.
    reply.close();
    // Picks up an answer that arrived before the close. The test below covers both no answer and
    // an answer that is an error, neither of which carries a backend.
    auto unread = reply.try_recv();
    if (!unread || !*unread) {
        return;
    }
    ObtainedBackend& obtained = **unread;
    if (!obtained.backend) {
        return;
    }
    TYRN_LOG_DEBUG("servers_pool::pool", "Giving back the backend of a request abandoned after its answer");
    // Nothing uses this local: it exists to go out of scope here, owning the backend together with
    // the sender that takes it back.
    PooledBackend returned(std::move(obtained.backend), put_back_, obtained.read_only, obtained.role,
                           std::move(obtained.home));
}

// The opposite end of each channel dies with its temporary pair once the initializer is done, so a
// default handle is connected to no actor.
PoolHandle::PoolHandle()
    : PoolHandle(runtime::mpsc::unbounded<PutBackend>().first, runtime::mpsc::bounded<BackendRequest>(1).first,
                 runtime::mpsc::unbounded<std::uint64_t>().first, runtime::watch::channel<SharedText>(nullptr).second) {
}

// available_ starts false and is held by shared pointer, so the pool can be given the same flag.
PoolHandle::PoolHandle(PutBackSender put_back, RequestSender requests, NotReadOnlySender not_read_only,
                       ServerVersionWatch server_version, std::shared_ptr<const LaneBoard> lanes)
    : put_back_(std::move(put_back)),
      requests_(std::move(requests)),
      not_read_only_(std::move(not_read_only)),
      available_(std::make_shared<std::atomic<bool>>(false)),
      server_version_(std::move(server_version)),
      lanes_(std::move(lanes)) {}

// The entry belongs to the cached directory, so use it before the next call, which may replace
// directory_. Both texts are dereferenced and must not be null.
const LaneEntry* PoolHandle::lane_entry(const SharedText& user, const SharedText& database) {
    if (!lanes_) {
        return nullptr;
    }
    // The null test forces a load on first use even if the version numbers happen to agree. The
    // version stored is the one current() returned with the directory, not the one read in this
    // test, because the board may move on between the two calls.
    if (lanes_->version() != directory_version_ || !directory_) {
        auto [directory, version] = lanes_->current();
        directory_ = std::move(directory);
        directory_version_ = version;
    }
    return directory_->find(*user, *database);
}

server::SharedState PoolHandle::lane_server(const SharedText& user, const SharedText& database) {
    const LaneEntry* entry = lane_entry(user, database);
    return entry == nullptr ? nullptr : entry->primary;
}

namespace {

// A lane is open only for a server without replicas, where a read-only
// request is served by the primary as any other; statement hashes are never
// read-only in this build (cluster::is_read_only_request).
bool lane_read_only(BackendRequestKind kind) { return kind.kind() == BackendRequestKind::Kind::ReadOnly; }

}  // namespace

// The abort handle is taken by reference because a miss is not the end of the request:
// request_backend goes on to pass the same handle to join_through_lane.
std::optional<PooledBackend> PoolHandle::take_through_lane(BackendRequestKind kind, const SharedText& user,
                                                           const SharedText& database,
                                                           runtime::AbortHandle& abort_handle, server::Loop near) {
    const LaneEntry* entry = lane_entry(user, database);
    if (entry == nullptr) {
        return std::nullopt;  // the actor answers NoSuchBackend
    }
    server::BackendBox backend = server::take_through_lane(*entry->primary, abort_handle, near);
    if (!backend) {
        return std::nullopt;
    }
    TYRN_LOG_DEBUG("servers_pool::pool", "Backend sent to the requester");
    // The role is Master even for a read-only request, since a lane leads to the primary;
    // read_only only records what was asked for.
    return PooledBackend(std::move(backend), put_back_, lane_read_only(kind), BackendRole::Master, entry->primary);
}

// Holds a PooledBackend if one was free after all, a LaneWait if the lane kept the request, and
// monostate if the actor has to serve it, either because there is no entry or because the lane
// handed the request back.
std::variant<std::monostate, PooledBackend, PoolHandle::LaneWait> PoolHandle::join_through_lane(
    BackendRequestKind kind, const SharedText& user, const SharedText& database, runtime::AbortHandle abort_handle,
    server::Loop near) {
    const LaneEntry* entry = lane_entry(user, database);
    if (entry == nullptr) {
        return std::monostate{};
    }
    auto channel = runtime::oneshot::channel<BackendReply>();
    PendingRequest waiter{lane_read_only(kind),     user, database, std::move(abort_handle),
                          std::move(channel.first), near};
    server::LaneJoin joined = server::join_lane(entry->primary, std::move(waiter), false);
    if (joined.backend) {
        TYRN_LOG_DEBUG("servers_pool::pool", "Backend sent to the requester");
        // The waiter was moved into the lane, so read_only is read from the request that comes
        // back along with the backend.
        return PooledBackend(std::move(joined.backend), put_back_, joined.request->read_only, BackendRole::Master,
                             entry->primary);
    }
    if (joined.request) {
        return std::monostate{};  // handed back: the actor serves it
    }
    TYRN_LOG_DEBUG("servers_pool::pool", "No free backends at the moment");
    return LaneWait(std::move(channel.second), put_back_);
}

// Unwraps two layers of failure. The outer one means the sender went away without answering and
// becomes Unavailable; the inner one is a real answer that refuses the request, and its error
// travels on inside NoSuchBackend.
errors::Result<PooledBackend, ObtainError> PoolHandle::backend_of_reply(
    errors::Result<BackendReply, runtime::oneshot::RecvError> reply) {
    if (!reply) {
        return std::unexpected(ObtainError(Unavailable{}));
    }
    if (!*reply) {
        return std::unexpected(ObtainError(NoSuchBackend{std::move(reply->error())}));
    }
    ObtainedBackend& obtained = **reply;
    return PooledBackend(std::move(obtained.backend), put_back_, obtained.read_only, obtained.role,
                         std::move(obtained.home));
}

boost::asio::awaitable<errors::Result<PooledBackend, ObtainError>> PoolHandle::request_backend(
    BackendRequestKind kind, SharedText user, SharedText database, runtime::AbortHandle abort_handle) {
    const server::Loop near = server::loop_of(co_await boost::asio::this_coro::executor);
    if (auto taken = take_through_lane(kind, user, database, abort_handle, near)) {
        co_return std::move(*taken);
    }
    // The arguments are copied, not moved, because the actor fallback at the end still needs them.
    auto joined = join_through_lane(kind, user, database, abort_handle, near);
    if (auto* backend = std::get_if<PooledBackend>(&joined)) {
        co_return std::move(*backend);
    }
    if (auto* waiting = std::get_if<LaneWait>(&joined)) {
        // waiting points into joined, which lives in the coroutine frame across this suspension.
        // Destroying the frame during the wait therefore destroys the LaneWait too.
        auto reply = co_await waiting->reply.recv();
        co_return backend_of_reply(std::move(reply));
    }
    co_return co_await request_from_actor(kind, std::move(user), std::move(database), std::move(abort_handle));
}

boost::asio::awaitable<errors::Result<PooledBackend, ObtainError>> PoolHandle::request_from_actor(
    BackendRequestKind kind, SharedText user, SharedText database, runtime::AbortHandle abort_handle) {
    auto channel = runtime::oneshot::channel<BackendReply>();
    const server::Loop near = server::loop_of(co_await boost::asio::this_coro::executor);
    BackendRequest request{
        kind, std::move(user), std::move(database), std::move(abort_handle), std::move(channel.first), near};
    // Armed before the send: a task aborted once the actor has answered
    // gives the backend back.
    ReplyWait wait(std::move(channel.second), put_back_);
    // The request channel is bounded, so this can suspend while it is full. A failed send means
    // the receiving side is gone, and no reply is awaited.
    auto sent = co_await requests_.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(ObtainError(Unavailable{}));
    }
    auto reply = co_await wait.reply.recv();
    co_return backend_of_reply(std::move(reply));
}

// The send result is dropped, so a caller gets no sign that the pool has stopped listening.
void PoolHandle::report_not_read_only(std::uint64_t hash) { (void)not_read_only_.send(hash); }

// Returns a copy of the shared pointer, which is null until a first value has been published.
SharedText PoolHandle::read_shared_slot() const { return *server_version_.borrow(); }

}  // namespace servers_pool::pool
