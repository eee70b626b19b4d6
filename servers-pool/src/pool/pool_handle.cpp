// The pool handle: backend requests, not-read-only reports and the shared slots.
#include "servers_pool/pool/pool_handle.hpp"

#include <utility>

#include "logging/logger.hpp"

namespace servers_pool::pool {

PoolHandle::PoolHandle()
    : PoolHandle(runtime::mpsc::unbounded<PutBackend>().first, runtime::mpsc::bounded<BackendRequest>(1).first,
                 runtime::mpsc::unbounded<std::uint64_t>().first, runtime::watch::channel<SharedText>(nullptr).second) {
}

PoolHandle::PoolHandle(PutBackSender put_back, RequestSender requests, NotReadOnlySender not_read_only,
                       ServerVersionWatch server_version, std::shared_ptr<const LaneBoard> lanes)
    : put_back_(std::move(put_back)),
      requests_(std::move(requests)),
      not_read_only_(std::move(not_read_only)),
      available_(std::make_shared<std::atomic<bool>>(false)),
      server_version_(std::move(server_version)),
      lanes_(std::move(lanes)) {}

std::optional<PooledBackend> PoolHandle::take_through_lane(BackendRequestKind kind, const SharedText& user,
                                                           const SharedText& database,
                                                           runtime::AbortHandle& abort_handle) {
    if (!lanes_) {
        return std::nullopt;
    }
    if (lanes_->version() != directory_version_ || !directory_) {
        auto [directory, version] = lanes_->current();
        directory_ = std::move(directory);
        directory_version_ = version;
    }
    const LaneEntry* entry = directory_->find(*user, *database);
    if (entry == nullptr) {
        return std::nullopt;  // the actor answers NoSuchBackend
    }
    // A lane is open only for a server without replicas, where a read-only
    // request is served by the primary as any other; statement hashes are
    // never read-only in this build (cluster::is_read_only_request).
    const bool read_only = kind.kind() == BackendRequestKind::Kind::ReadOnly;
    server::BackendBox backend = server::take_through_lane(*entry->primary, abort_handle);
    if (!backend) {
        return std::nullopt;
    }
    TYRN_LOG_DEBUG("servers_pool::pool", "Backend sent to the requester");
    return PooledBackend(std::move(backend), put_back_, read_only, BackendRole::Master, entry->primary);
}

boost::asio::awaitable<errors::Result<PooledBackend, ObtainError>> PoolHandle::request_backend(
    BackendRequestKind kind, SharedText user, SharedText database, runtime::AbortHandle abort_handle) {
    if (auto taken = take_through_lane(kind, user, database, abort_handle)) {
        co_return std::move(*taken);
    }
    auto [reply_tx, reply_rx] = runtime::oneshot::channel<BackendReply>();
    BackendRequest request{kind, std::move(user), std::move(database), std::move(abort_handle), std::move(reply_tx)};
    auto sent = co_await requests_.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(ObtainError(Unavailable{}));
    }
    auto reply = co_await reply_rx.recv();
    if (!reply) {
        co_return std::unexpected(ObtainError(Unavailable{}));
    }
    if (!*reply) {
        co_return std::unexpected(ObtainError(NoSuchBackend{std::move(reply->error())}));
    }
    ObtainedBackend& obtained = **reply;
    co_return PooledBackend(std::move(obtained.backend), put_back_, obtained.read_only, obtained.role,
                            std::move(obtained.home));
}

void PoolHandle::report_not_read_only(std::uint64_t hash) { (void)not_read_only_.send(hash); }

SharedText PoolHandle::read_shared_slot() const { return *server_version_.borrow(); }

}  // namespace servers_pool::pool
