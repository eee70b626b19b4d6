#pragma once
// A backend: one logged-in connection to a database server, ready to carry a
// client's session.
//
// A backend is in exactly one place at a time (its server's idle queue, the
// hands of one relay or per-backend task, or the put-back channel) and is
// moved, never shared; dropping it closes the connection and ends its
// statistics registration. Relays reach it through `PooledBackend`
// (servers_pool/pool/pooled_backend.hpp) and use its `stream` and `up_down`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "connection/address.hpp"
#include "connection/stream.hpp"
#include "protocol/cancel_key.hpp"
#include "servers_pool/cluster/up_down.hpp"
#include "servers_pool/server/address.hpp"
#include "stats/stats.hpp"

namespace servers_pool::server {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Immutable text shared by reference counting (user and database names, the
// server version).
using SharedText = std::shared_ptr<const std::string>;

inline SharedText make_shared_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The event loop a socket's I/O runs on (its executor's context). A backend
// whose socket is on the requester's own loop costs the requester no move of
// the socket, so taking an idle backend prefers one there.
using Loop = const boost::asio::execution_context*;

Loop loop_of(const boost::asio::any_io_executor& executor) noexcept;

// The next process-wide backend id: 0 first, then 1, 2, ...
std::uint64_t next_backend_id() noexcept;

// Session settings as (name, value) pairs, sorted by name, names unique.
using SessionSettings = std::vector<std::pair<std::string, std::string>>;

struct Backend {
    std::uint64_t id = 0;
    std::uint64_t server_id = 0;  // the pool's server record that opened it
    Address address;              // the server address it was opened for
    connection::ConnectionAddress connection_address;
    connection::ConnectionStream stream;
    std::optional<protocol::CancelKey> cancel_key;
    SharedText user;
    SharedText database;
    SharedText server_version;  // null when the server sent none
    stats::BackendRegistration registration;
    cluster::UpDownReporter up_down;
    Instant lifetime_deadline;
    std::optional<Instant> last_use;  // absent reads as now
    Instant idle_expiration;
    Loop loop = nullptr;  // its socket's loop when it last joined the idle queue
    // What the relay set on it for its clients (beyond its start-up).
    SessionSettings settings;
    // A client may have changed its settings itself (SET, RESET): they are
    // all brought back before another client's settings go on.
    bool settings_unknown = false;
};

// Backends travel boxed between the pool's places, so that handing one on
// moves a pointer.
using BackendBox = std::unique_ptr<Backend>;

// Past its lifetime deadline or its idle expiration (the instant itself counts).
bool backend_expired(const Backend& backend, Instant now = Clock::now());

// Statistics state Waiting, and last use now.
void mark_backend_waiting(Backend& backend);
// Statistics state Active.
void mark_backend_active(const Backend& backend);

// What log lines show of a backend, copied so that the backend may move on.
struct BackendDescription {
    std::uint64_t id = 0;
    Address address;
    std::optional<protocol::CancelKey> cancel_key;
    SharedText user;
    SharedText database;
    SharedText server_version;

    static BackendDescription of(const Backend& backend);
    // "backend at {} ({}, user {}, db {}, server version {})"
    std::string to_string() const;
};

// "Backend #{}"
std::string fmt_backend_id(std::uint64_t id);
// "pid {}" or "unknown pid"
std::string fmt_backend_pid(const std::optional<protocol::CancelKey>& key);
// "backend at 127.0.0.1:5432 (pid 42, user alice, db shop, server version 15.4)"
std::string fmt_backend(const Backend& backend);

}  // namespace servers_pool::server

template <>
struct fmt::formatter<servers_pool::server::Backend> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const servers_pool::server::Backend& backend, FormatContext& ctx) const {
        const std::string text = servers_pool::server::fmt_backend(backend);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<servers_pool::server::BackendDescription> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const servers_pool::server::BackendDescription& description, FormatContext& ctx) const {
        const std::string text = description.to_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
