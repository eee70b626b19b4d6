#pragma once
// The messages between relays and the pool actor: a backend request with its
// one-shot reply, and a backend put back.
//
//   BackendRequestKind::read_only()          // marked "/*tyrn:readonly*/"
//   BackendRequestKind::read_write()         // BEGIN, or no query text
//   BackendRequestKind::query_hash(hash)     // the pool decides by its routing rule
//
// Relays do not build these themselves: `PoolHandle::request_backend` sends the
// request and dropping a `PooledBackend` sends the put-back.

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "servers_pool/pool/backend_reply.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool::pool {

using server::SharedText;

class BackendRequestKind {
public:
    enum class Kind : std::uint8_t {
        ReadOnly = 0,   // the statement is marked read-only
        ReadWrite = 1,  // the backend must be read-write
        QueryHash = 2,  // decided by the statement's hash
    };

    static constexpr BackendRequestKind read_only() noexcept { return BackendRequestKind(Kind::ReadOnly, 0); }
    static constexpr BackendRequestKind read_write() noexcept { return BackendRequestKind(Kind::ReadWrite, 0); }
    static constexpr BackendRequestKind query_hash(std::uint64_t hash) noexcept {
        return BackendRequestKind(Kind::QueryHash, hash);
    }

    constexpr Kind kind() const noexcept { return kind_; }
    // The statement hash of a QueryHash request, 0 otherwise.
    constexpr std::uint64_t hash() const noexcept { return hash_; }

    friend constexpr bool operator==(BackendRequestKind, BackendRequestKind) = default;

private:
    constexpr BackendRequestKind(Kind kind, std::uint64_t hash) noexcept : kind_(kind), hash_(hash) {}

    Kind kind_;
    std::uint64_t hash_;
};

// Channel messages have constructors: g++ 12 destroys an aggregate temporary
// inside a co_await twice.
struct BackendRequest {
    BackendRequest(BackendRequestKind kind, SharedText user, SharedText database, runtime::AbortHandle abort_handle,
                   runtime::oneshot::Sender<BackendReply> reply, server::Loop near = nullptr)
        : kind(kind),
          user(std::move(user)),
          database(std::move(database)),
          abort_handle(std::move(abort_handle)),
          reply(std::move(reply)),
          near(near) {}

    BackendRequestKind kind = BackendRequestKind::read_write();
    SharedText user;
    SharedText database;
    // The requesting session task: the server keeps it beside the backend
    // while it is in use, so that taking the server out of service can abort it.
    runtime::AbortHandle abort_handle;
    runtime::oneshot::Sender<BackendReply> reply;
    // The requester's loop: an idle backend whose socket is there goes first.
    server::Loop near = nullptr;
};

// A backend on its way back to the pool actor: from a relay, a finished
// reset, or a new connection.
struct PutBackend {
    PutBackend(server::BackendBox backend, bool needs_reset, bool request_running,
               std::uint64_t owed_ready_for_query = 0, bool close = false)
        : backend(std::move(backend)),
          needs_reset(needs_reset),
          request_running(request_running),
          owed_ready_for_query(owed_ready_for_query),
          close(close) {}

    server::BackendBox backend;    // never null
    bool needs_reset = false;      // the client may have left state on it
    bool request_running = false;  // it may still be executing a request
    // ReadyForQuery replies of the abandoned exchange still to come, which a
    // reset reads before its own; with `request_running` and none owed the
    // replies to come are not known, and the backend is closed instead.
    std::uint64_t owed_ready_for_query = 0;
    // Its server was reported down through it: the pool takes it out of the
    // server's running backends and closes it.
    bool close = false;
    // Keeps a new or freshly reset backend counted by its server until the
    // pool actor has placed it.
    server::ArrivalMark arrival;
};

using PutBackSender = runtime::mpsc::UnboundedSender<PutBackend>;
using PutBackReceiver = runtime::mpsc::Receiver<PutBackend>;
using RequestSender = runtime::mpsc::Sender<BackendRequest>;
using RequestReceiver = runtime::mpsc::Receiver<BackendRequest>;
// Hashes of statements that failed on a read-only backend with SQLSTATE 25006.
using NotReadOnlySender = runtime::mpsc::UnboundedSender<std::uint64_t>;
using NotReadOnlyReceiver = runtime::mpsc::Receiver<std::uint64_t>;

// Room in the request channel for requests the actor has not taken yet.
inline constexpr std::size_t request_channel_capacity = 10;

}  // namespace servers_pool::pool
