#pragma once
// The pool's answer to a backend request, and a request kept waiting for
// one. The server's lane (servers_pool/server/shared.hpp) and the pool actor
// keep waiting requests in the same form, so a lane that closes hands its
// waiters to the actor as they are.
//
//   PendingRequest waiter{read_only, user, database, std::move(abort), std::move(reply_tx), near};
//   (void)waiter.reply.send(BackendReply(ObtainedBackend{...}));   // gives it back if the requester left

#include <memory>
#include <string>

#include "errors/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server {
struct ServerSharedState;
using SharedState = std::shared_ptr<ServerSharedState>;
}  // namespace servers_pool::server

namespace servers_pool::pool {

using server::SharedText;

// Where a backend was taken: at the server's primary address or at a replica.
enum class BackendRole : std::uint8_t {
    Master = 0,
    Replica = 1,
};

// No connection entry serves the (user, database) pair.
class NoBackendForUserDb final : public errors::Error {
public:
    NoBackendForUserDb(SharedText username, SharedText database)
        : username_(std::move(username)), database_(std::move(database)) {}

    const std::string& username() const noexcept { return *username_; }
    const std::string& database() const noexcept { return *database_; }

    // "No backend with such user name {} and database {}"
    std::string message() const override;
    // NoBackendForUserDb { username: "alice", database: "shop" }
    std::string debug_string() const;

private:
    SharedText username_;
    SharedText database_;
};

struct ObtainedBackend {
    server::BackendBox backend;  // now in the running map of the server it was taken from
    BackendRole role = BackendRole::Master;
    bool read_only = false;  // the pool routed the request as read-only
    // The server it was taken from, for a put-back through its lane; null
    // for a replica's backend (those always go back through the actor).
    server::SharedState home;
};

using BackendReply = errors::Result<ObtainedBackend, NoBackendForUserDb>;

// A request waiting for a backend of its server; the routing decision is
// made once, when it is queued.
struct PendingRequest {
    bool read_only = false;
    SharedText user;
    SharedText database;
    runtime::AbortHandle abort_handle;
    runtime::oneshot::Sender<BackendReply> reply;
    server::Loop near = nullptr;  // the requester's loop
};

}  // namespace servers_pool::pool
