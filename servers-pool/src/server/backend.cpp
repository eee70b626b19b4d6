// Backend ids, expiry, statistics states and display forms.
#include "servers_pool/server/backend.hpp"

#include <atomic>

#include <boost/asio/execution/context.hpp>

#include "errors/text.hpp"
#include "stats/types.hpp"

namespace servers_pool::server {

namespace {
// The first id handed out is 0. Relaxed order is enough, since the counter only has to give
// distinct values and guards no other data.
std::atomic<std::uint64_t> backend_ids{0};

std::string version_text(const SharedText& version) {
    if (!version) {
        return "unknown";
    }
    // Shown only when it is valid UTF-8.
    return errors::first_invalid_utf8(*version) ? std::string("unknown") : *version;
}

// Shared by live backends and their descriptions, so both print the same text. A null user or
// database prints as empty, a null version as "unknown".
std::string describe(const Address& address, const std::optional<protocol::CancelKey>& key, const SharedText& user,
                     const SharedText& database, const SharedText& version) {
    return fmt::format("backend at {} ({}, user {}, db {}, server version {})", address, fmt_backend_pid(key),
                       user ? *user : std::string(), database ? *database : std::string(), version_text(version));
}
}  // namespace

Loop loop_of(const boost::asio::any_io_executor& executor) noexcept {
    // Querying an empty executor throws, which would terminate inside this noexcept function.
    if (!executor) {
        return nullptr;
    }
    // The context's address serves as the loop's identity: executors of the same context give the
    // same pointer.
    return &boost::asio::query(executor, boost::asio::execution::context);
}

std::uint64_t next_backend_id() noexcept { return backend_ids.fetch_add(1, std::memory_order_relaxed); }

bool backend_expired(const Backend& backend, Instant now) {
    // Whichever limit comes first ends the backend, and reaching it exactly already counts.
    return now >= backend.lifetime_deadline || now >= backend.idle_expiration;
}

void mark_backend_waiting(Backend& backend) {
    backend.registration.set_status(stats::ServerState::waiting(backend.connection_address));
    // Only the change to waiting stamps the time of last use; mark_backend_active leaves it alone.
    // The idle expiration is not moved here either.
    backend.last_use = Clock::now();
}

void mark_backend_active(const Backend& backend) {
    backend.registration.set_status(stats::ServerState::active(backend.connection_address));
}

BackendDescription BackendDescription::of(const Backend& backend) {
    return BackendDescription{backend.id,   backend.address,  backend.cancel_key,
                              backend.user, backend.database, backend.server_version};
}

std::string BackendDescription::to_string() const {
    return describe(address, cancel_key, user, database, server_version);
}

std::string fmt_backend_id(std::uint64_t id) { return fmt::format("Backend #{}", id); }

std::string fmt_backend_pid(const std::optional<protocol::CancelKey>& key) {
    return key ? fmt::format("pid {}", key->process_id) : std::string("unknown pid");
}

std::string fmt_backend(const Backend& backend) {
    return describe(backend.address, backend.cancel_key, backend.user, backend.database, backend.server_version);
}

}  // namespace servers_pool::server
