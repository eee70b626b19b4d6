// Cancelling a backend's running request through a new connection to its server.
#include <array>

#include "connection/connect.hpp"
#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/time.hpp"
#include "servers_pool/pool/obtain_error.hpp"
#include "steps.hpp"

namespace relay::detail {

namespace {

// Opens a second connection, sends one 16-byte CancelRequest on it and waits for the server to
// close it, all under one time limit. Failures come back as text and end up as log warnings, so
// the caller gets no result to check. A backend without a cancel key is turned away before any
// connection is made.
constexpr const char* cancel_target = "servers_pool::server::cancel";
constexpr std::int32_t cancel_request_code = 80877102;

// Writes big-endian, as the protocol wants: 16 becomes 00 00 00 10. `at` may be 12 at most.
void put_i32(std::array<std::byte, 16>& bytes, std::size_t at, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    bytes[at] = std::byte(v >> 24);
    bytes[at + 1] = std::byte(v >> 16);
    bytes[at + 2] = std::byte(v >> 8);
    bytes[at + 3] = std::byte(v);
}

// Nothing on success, else the failure's text.
boost::asio::awaitable<std::optional<std::string>> send_cancel(connection::ConnectionAddress address,
                                                               protocol::CancelKey key) {
    auto connected = co_await connection::connect(std::move(address));
    if (!connected) {
        co_return errors::chain_text(connected.error());
    }
    std::array<std::byte, 16> request{};
    // The length counts itself: four fields of 4 bytes make 16, with no type byte in front.
    put_i32(request, 0, 16);
    put_i32(request, 4, cancel_request_code);
    put_i32(request, 8, key.process_id);
    put_i32(request, 12, key.secret_key);
    auto sent = co_await connected->stream.write_all(boost::asio::buffer(request.data(), request.size()));
    if (!sent) {
        co_return errors::chain_text(sent.error());
    }
    // The server answers by closing; waiting for it makes sure it read all.
    std::array<std::byte, 1> answer{};
    (void)co_await connected->stream.read_some(boost::asio::buffer(answer.data(), answer.size()));
    // The read's result is dropped: the request is already written, so a close or a read error
    // both count as success.
    co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> cancel_with_timeout(const servers_pool::server::Backend& backend,
                                                 std::chrono::nanoseconds limit) {
    const std::string described = servers_pool::server::fmt_backend(backend);
    if (!backend.cancel_key) {
        TYRN_LOG_WARN(cancel_target, "Unable to cancel a request: {}", "the server sent no cancel key");
        co_return;
    }
    // The limit spans connecting, writing and the wait for the close.
    auto done = co_await runtime::timeout(std::chrono::duration_cast<runtime::Duration>(limit),
                                          send_cancel(backend.connection_address, *backend.cancel_key));
    // Outer empty means time ran out; an inner text means failure, an inner nullopt success.
    if (!done) {
        TYRN_LOG_WARN(cancel_target, "Unable to cancel a request to backend {} within {}", described,
                      servers_pool::pool::debug_duration(limit));
    } else if (*done) {
        TYRN_LOG_WARN(cancel_target, "Unable to cancel a request: {}", **done);
    } else {
        TYRN_LOG_INFO(cancel_target, "An ongoing request to {} has been cancelled", described);
    }
}

}  // namespace relay::detail
