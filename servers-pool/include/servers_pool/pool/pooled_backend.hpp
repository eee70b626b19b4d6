#pragma once
// The backend a relay holds while it serves a client; it belongs to that
// relay alone. Dropping it gives the backend back: there is no release call.
//
//   auto pooled = co_await pool.request_backend(kind, user, database, abort);
//   co_await pooled->stream().write_all(...);
//   pooled->request_running = true; ++pooled->owed_ready_for_query;
//   pooled->backend().up_down.report_server_down();  // on a backend failure
//
// On drop: a clean backend (nothing to reset, nothing running or owed) of a
// server whose lane is open goes straight to the oldest request waiting in
// the lane, or into the idle queue (servers_pool/server/shared.hpp); a backend whose
// server was reported down through it goes to the pool to be taken out of
// its server's running backends and closed; any other goes back as a
// PutBackend with `needs_reset` and `request_running` (set too when
// ReadyForQuery replies are still owed); a backend with `close_mark` goes to
// the pool to be closed like a down one. When the pool is gone the backend
// is closed here.

#include <cstdint>
#include <optional>

#include "connection/stream.hpp"
#include "servers_pool/pool/backend_request.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::pool {

class PooledBackend {
public:
    // `home`: the server the backend was taken from, for a put-back through
    // its lane; null sends every put-back to the pool actor.
    PooledBackend(server::BackendBox backend, PutBackSender put_back, bool read_only, BackendRole role,
                  server::SharedState home = nullptr);
    PooledBackend(PooledBackend&& other) noexcept;
    PooledBackend& operator=(PooledBackend&& other) noexcept;
    PooledBackend(const PooledBackend&) = delete;
    PooledBackend& operator=(const PooledBackend&) = delete;
    ~PooledBackend();

    server::Backend& backend() noexcept { return *backend_; }
    const server::Backend& backend() const noexcept { return *backend_; }
    connection::ConnectionStream& stream() noexcept { return backend_->stream; }

    bool read_only() const noexcept { return read_only_; }
    BackendRole role() const noexcept { return role_; }
    server::BackendDescription description() const { return server::BackendDescription::of(*backend_); }

    // The relay's marks (their meaning is the relay's); read when dropped.
    std::uint64_t owed_ready_for_query = 0;  // ReadyForQuery replies the client still expects
    bool needs_reset = false;                // reset ("ROLLBACK", "DISCARD ALL") before the next use
    bool request_running = false;            // a request may still be running on the server
    bool keep_mark = false;                  // the relay's own mark
    // Where the backend's stream stands is not known (an exchange ended
    // inside a message, or replies came that nothing asked for): closed,
    // never reset, for a reset would read its replies from the wrong place.
    bool close_mark = false;

private:
    void give_back() noexcept;

    server::BackendBox backend_;  // null once moved from
    PutBackSender put_back_;
    server::SharedState home_;
    bool read_only_;
    BackendRole role_;
};

}  // namespace servers_pool::pool
