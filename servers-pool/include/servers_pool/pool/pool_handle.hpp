#pragma once
// The handle through which the rest of the pooler reaches the server pool.
// Made once by pool start-up, cloned freely; every clone shares the one
// availability flag.
//
//   auto backend = co_await pool.request_backend(BackendRequestKind::query_hash(h), user, db, abort);
//   if (!backend) { ...ObtainError: NoSuchBackend or Unavailable... }
//   pool.report_not_read_only(h);     // a statement failed with 25006 on a read-only backend
//   pool.is_available();              // the accept gate
//   pool.read_shared_slot();          // the server version, once a backend announced one
//
// The relay bounds `request_backend` by `client_wait_limit` itself and turns
// the time-out into ObtainTimeout; abandoning the call costs the pool nothing.
// `take_through_lane` is the part that never waits: an idle backend the
// requester takes itself while its server's lane is open and nobody waits
// there (servers_pool/server/shared.hpp); `request_backend` tries it first.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/pool/backend_request.hpp"
#include "servers_pool/pool/lane_directory.hpp"
#include "servers_pool/pool/obtain_error.hpp"
#include "servers_pool/pool/pooled_backend.hpp"

namespace servers_pool::pool {

// A request waiting for the pool's answer. Select on `reply` (a oneshot
// receiver) and turn what it gives into a backend with
// `PoolHandle::backend_of_reply`. Dropping it abandons the request: a backend
// that was already lent to it (its answer sits unread in `reply`) goes back
// to the pool as a clean put-back, and one lent later is given back by its
// sender, who finds the receiver gone. Either way the backend leaves its
// server's running backends instead of closing inside the dropped answer.
class ReplyWait {
public:
    ReplyWait(runtime::oneshot::Receiver<BackendReply> reply, PutBackSender put_back)
        : reply(std::move(reply)), put_back_(std::move(put_back)) {}
    ReplyWait(ReplyWait&& other) noexcept
        : reply(std::move(other.reply)),
          put_back_(std::move(other.put_back_)),
          armed_(std::exchange(other.armed_, false)) {}
    ReplyWait& operator=(ReplyWait&&) = delete;
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;
    ~ReplyWait() { give_back_unread(); }

    runtime::oneshot::Receiver<BackendReply> reply;

private:
    void give_back_unread() noexcept;

    PutBackSender put_back_;
    bool armed_ = true;  // false once moved from
};

// The server version the pool has published: null until a backend announced one.
using ServerVersionWatch = runtime::watch::Receiver<SharedText>;
using ServerVersionPublisher = runtime::watch::Sender<SharedText>;

class PoolHandle {
public:
    // A handle on no pool: every request gives Unavailable, the flag stays false.
    PoolHandle();
    // `lanes`: the board the pool actor publishes its lanes on; a handle
    // without one sends every request to the actor.
    PoolHandle(PutBackSender put_back, RequestSender requests, NotReadOnlySender not_read_only,
               ServerVersionWatch server_version, std::shared_ptr<const LaneBoard> lanes = nullptr);

    // Without waiting: a backend the requester takes itself from the pair's
    // server, when its lane is open, no request of the pair waits and the
    // request needs no routing (a read-write one, or any for a server without
    // replicas); nothing otherwise, the abort handle untouched. `near`, the
    // requester's loop (server::loop_of its executor): a backend whose socket
    // is there goes first.
    std::optional<PooledBackend> take_through_lane(BackendRequestKind kind, const SharedText& user,
                                                   const SharedText& database, runtime::AbortHandle& abort_handle,
                                                   server::Loop near = nullptr);

    // A request waiting in its server's lane (a ReplyWait).
    using LaneWait = ReplyWait;
    // Without waiting: the lane step of `request_backend`. A backend at once,
    // a place in the lane's queue, or nothing when the request must go to the
    // pool actor (no open lane, or the server may still open a backend).
    std::variant<std::monostate, PooledBackend, LaneWait> join_through_lane(BackendRequestKind kind,
                                                                            const SharedText& user,
                                                                            const SharedText& database,
                                                                            runtime::AbortHandle abort_handle,
                                                                            server::Loop near = nullptr);
    // What a request's reply gives: Unavailable when the pool dropped it.
    errors::Result<PooledBackend, ObtainError> backend_of_reply(
        errors::Result<BackendReply, runtime::oneshot::RecvError> reply);

    // A backend for (user, database): Unavailable when the pool has ended or
    // dropped the request, NoSuchBackend when no connection entry serves the
    // pair. Waits while 10 requests sit untaken in the channel. While the
    // pair's lane is open and its server holds `max` backends, the request
    // waits in the lane instead, where a put-back hands it its backend.
    boost::asio::awaitable<errors::Result<PooledBackend, ObtainError>> request_backend(
        BackendRequestKind kind, SharedText user, SharedText database, runtime::AbortHandle abort_handle);
    // The pool actor's part of `request_backend`, for a caller that has
    // already tried `take_through_lane` and `join_through_lane`. Both prefer
    // a backend on the calling task's loop.
    boost::asio::awaitable<errors::Result<PooledBackend, ObtainError>> request_from_actor(
        BackendRequestKind kind, SharedText user, SharedText database, runtime::AbortHandle abort_handle);

    // The statement proved not read-only; lost without a message when the pool is gone.
    void report_not_read_only(std::uint64_t hash);

    // Whether some backend can be handed out now; only the pool actor writes it.
    bool is_available() const noexcept { return available_->load(std::memory_order_relaxed); }
    // A further reference to the flag, for its one writer.
    std::shared_ptr<std::atomic<bool>> availability_flag() const { return available_; }

    // The database server's version as the pool published it, or null.
    SharedText read_shared_slot() const;

    // The server whose lane serves the pair (null when there is none), for
    // the pool's tests and benchmark.
    server::SharedState lane_server(const SharedText& user, const SharedText& database);

    // The put-back channel, for the pool's own tasks and tests.
    const PutBackSender& put_back() const noexcept { return put_back_; }

private:
    // The lane of the pair, from the directory last read (read again when the board moved).
    const LaneEntry* lane_entry(const SharedText& user, const SharedText& database);

    PutBackSender put_back_;
    RequestSender requests_;
    NotReadOnlySender not_read_only_;
    std::shared_ptr<std::atomic<bool>> available_;
    ServerVersionWatch server_version_;
    std::shared_ptr<const LaneBoard> lanes_;
    // The directory last read from the board, and its version.
    std::shared_ptr<const LaneDirectory> directory_;
    std::uint64_t directory_version_ = 0;
};

}  // namespace servers_pool::pool
