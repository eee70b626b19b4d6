// Cancel requests to servers over a second, plain connection.
#include "servers_pool/server/cancel.hpp"

#include <vector>

#include <fmt/format.h>

#include "config_reader/duration.hpp"
#include "connection/connect.hpp"
#include "logging/logger.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "protocol/load.hpp"

namespace servers_pool::server {

namespace {

constexpr const char* log_target = "servers_pool::server::cancel";
constexpr std::size_t buffer_size = 1024;
namespace cv = cancel_error_variants;
using Failed = std::unexpected<CancelError>;

// Splits the limit into whole seconds and the remaining nanoseconds: 1.5 s becomes 1 and
// 500,000,000. The limit must not be negative, because the count is made unsigned.
std::string human(runtime::Duration limit) {
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
    return config_reader::format_duration(
        config_reader::Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)});
}

}  // namespace

// The connect, send and read texts leave out the underlying cause, which cancel_error_text adds
// from the source chain. An unexpected server error is part of its own text.
std::string CancelError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const cv::NoCancelKey& e) {
                return fmt::format("No cancellation token for {} at {}", fmt_backend_id(e.backend_id), e.address);
            },
            [](const cv::Connect& e) { return fmt::format("Connection to {} failed", e.address); },
            [](const cv::Send& e) { return fmt::format("Unable to send a cancellation request to {}", e.address); },
            [](const cv::Read& e) {
                return fmt::format("Unable to load a packet after sending a cancel request from {}", e.address);
            },
            [](const cv::UnexpectedError& e) {
                return fmt::format("Received unexpected error from {}: {}", e.address,
                                   postgre_sql_errors::display_text(e.error));
            },
        },
        variant());
}

// Puts the error and each of its causes on a line of its own, outermost first; the text ends with
// a newline.
std::string cancel_error_text(const CancelError& error) {
    std::string text = error.message() + "\n";
    for (const errors::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
        text += "caused by " + cause->message() + "\n";
    }
    return text;
}

std::array<std::uint8_t, 16> cancel_request_bytes(const protocol::CancelKey& key) {
    // The fixed half of a CancelRequest: the total length of 16, then the request code 1234 and
    // 5678 in two 16-bit halves. The key fills the other eight bytes.
    std::array<std::uint8_t, 16> bytes{0x00, 0x00, 0x00, 0x10, 0x04, 0xD2, 0x16, 0x2E};
    const auto put = [&](std::size_t at, std::int32_t value) {
        // Shifting the unsigned value keeps the bit pattern of a negative key. The bytes go out in
        // network order: 258 becomes 00 00 01 02.
        const auto v = static_cast<std::uint32_t>(value);
        bytes[at] = static_cast<std::uint8_t>(v >> 24);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 16);
        bytes[at + 2] = static_cast<std::uint8_t>(v >> 8);
        bytes[at + 3] = static_cast<std::uint8_t>(v);
    };
    put(8, key.process_id);
    put(12, key.secret_key);
    return bytes;
}

// The coroutine keeps a reference to the backend across its waits, so the caller must keep the
// backend alive until it ends.
boost::asio::awaitable<errors::Result<void, CancelError>> send_cancel_request(const Backend& backend,
                                                                              bool read_replies) {
    TYRN_LOG_DEBUG(log_target, "Going to send a cancel request to {}", backend);
    const auto& address = backend.connection_address;
    // Checked before connecting: without the key from the server's start-up there is nothing to
    // send.
    if (!backend.cancel_key) {
        co_return Failed(cv::NoCancelKey{backend.id, address});
    }
    const auto request = cancel_request_bytes(*backend.cancel_key);
    auto connected = co_await connection::connect(address);
    if (!connected) {
        co_return Failed(cv::Connect{address, std::move(connected.error())});
    }
    auto& stream = connected->stream;
    auto sent = co_await stream.write_all(boost::asio::buffer(request.data(), request.size()));
    if (!sent) {
        co_return Failed(cv::Send{address, std::move(sent.error())});
    }
    TYRN_LOG_INFO(log_target, "An ongoing request to {} has been cancelled", backend);
    // Without reading replies, success means only that the request was written to the server.
    if (!read_replies) {
        co_return errors::Result<void, CancelError>{};
    }
    std::vector<std::byte> buffer(buffer_size);
    for (;;) {
        auto loaded = co_await protocol::load_backend_message(stream, buffer);
        if (!loaded) {
            // The server closing the cancel connection is the normal end.
            const auto* id = loaded.error().get_if<protocol::LoadError::MessageID>();
            // Only an end of stream where a new message would begin is a normal end. A stream that
            // breaks off inside a message is reported as a read error.
            if (id != nullptr && id->source.kind() == errors::IoError::Kind::UnexpectedEof) {
                co_return errors::Result<void, CancelError>{};
            }
            co_return Failed(cv::Read{address, std::move(loaded.error())});
        }
        // A message other than an error response also ends the wait as a success; only error
        // responses are examined further.
        if (loaded->kind != protocol::BackendMessageKind::ErrorResponse) {
            co_return errors::Result<void, CancelError>{};
        }
        auto parsed = postgre_sql_errors::parse_error_response(
            std::span<const std::byte>(buffer).first(loaded->body_length));
        if (!parsed) {
            TYRN_LOG_WARN(log_target, "Received an error response, but unable to parse it: {}", parsed.error());
            // An unreadable error response is not taken as a failure: reading goes on until the
            // server closes or sends something else.
            continue;
        }
        // A "query canceled" error is the expected outcome, so it is passed over and the loop
        // waits for the close. A different SQLSTATE is returned to the caller.
        if (parsed->sqlstate_code !=
            postgre_sql_errors::SqlState(postgre_sql_errors::sql_state::OperatorIntervention::QueryCanceled)) {
            co_return Failed(cv::UnexpectedError{address, postgre_sql_errors::clone_postgre_error(*parsed)});
        }
    }
}

// Failures do not reach the caller as errors: they are logged here and turned into false.
boost::asio::awaitable<bool> cancel_with_timeout(const Backend& backend, runtime::Duration limit, bool read_replies) {
    const auto deadline = runtime::Clock::now() + limit;
    auto done = co_await runtime::timeout_at(deadline, send_cancel_request(backend, read_replies));
    // A step interrupted by the deadline may come back with an error of its own, so a failure at
    // or after the deadline is logged as a timeout. A success that arrives late still counts.
    if (!done || (!*done && runtime::Clock::now() >= deadline)) {
        TYRN_LOG_WARN(log_target, "Unable to cancel a request to backend {} within {}", backend, human(limit));
        co_return false;
    }
    if (!*done) {
        TYRN_LOG_WARN(log_target, "Unable to cancel a request: {}", cancel_error_text(done->error()));
        co_return false;
    }
    co_return true;
}

}  // namespace servers_pool::server
