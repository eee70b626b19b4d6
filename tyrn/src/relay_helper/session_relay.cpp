// Runs the relay for one ready client session.
#include "tyrn/relay_helper/session_relay.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "postgre_sql_errors/write.hpp"
#include "protocol/stream_io.hpp"
#include "relay/relay.hpp"
#include "relay/relay_error.hpp"
#include "tyrn/handshake/client_handshake.hpp"

namespace tyrn::relay_helper {

namespace {

// Smart returns from below the switch, so a value outside the enumerators also ends as Smart and
// every path returns something.
relay::RelayMode relay_mode_of(config::RelayMode mode) {
    switch (mode) {
        case config::RelayMode::Session: return relay::RelayMode::Session;
        case config::RelayMode::LoadBalancer: return relay::RelayMode::LoadBalancer;
        case config::RelayMode::Smart: break;
    }
    return relay::RelayMode::Smart;
}

// A configured duration as nanoseconds; one too long for them is no limit.
std::chrono::nanoseconds nanoseconds_of(const config_reader::Duration& duration) {
    constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    // With a 64-bit count the quotient is 9223372036, so 9223372035 seconds or more become the
    // maximum. The one second taken off leaves room for the nanoseconds added below: 9223372034
    // seconds and 999999999 nanoseconds still fit without overflow.
    if (duration.seconds >= static_cast<std::uint64_t>(max / 1'000'000'000) - 1) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::seconds(duration.seconds) + std::chrono::nanoseconds(duration.nanos);
}

// Builds a new string from the text, so the relay's copy does not depend on how long the
// description lives.
servers_pool::server::SharedText shared_text(const c_strings::CString& text) {
    return servers_pool::server::make_shared_text(std::string(text.text()));
}

// What a PostgreSQL server answers a message type it does not know before
// it closes; nothing for every other way a relay ends.
std::optional<postgre_sql_errors::PostgreError> client_protocol_violation(const relay::RelayError& error) {
    // Two layers have to match: the relay failed while preparing a client message, and the cause
    // of that was an invalid kind. A failure of any other sort yields nullopt, and the client is
    // then sent no extra message.
    const auto* prepare = std::get_if<relay::RelayError::PrepareClientMessage>(&error.variant());
    if (prepare == nullptr) {
        return std::nullopt;
    }
    const auto* invalid = std::get_if<relay::ClientPacketError::InvalidKind>(&prepare->source.variant());
    if (invalid == nullptr) {
        return std::nullopt;
    }
    return handshake::fatal_error(postgre_sql_errors::sql_state::ConnectionException::ProtocolViolation,
                                  fmt::format("invalid frontend message type {}", invalid->type));
}

// Best effort: the session ends with the relay's error whether or not the
// client gets to read this.
boost::asio::awaitable<void> tell_client(connection::ConnectionStream& client,
                                         const postgre_sql_errors::PostgreError& record) {
    // The record has to fit these 256 bytes. If it can't be written, nothing is sent, and a failed
    // send is ignored too, because the caller returns the relay's own error in either case.
    std::array<std::byte, 256> bytes{};
    auto written = postgre_sql_errors::write_error_response(record, std::span<std::byte>(bytes));
    if (written) {
        (void)co_await protocol::write_all(client, std::span<const std::byte>(bytes.data(), *written));
    }
}

// Sets the client's settings on a backend, then sends the closing
// messages the handshake left out, with the values the backend took.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> start_session(relay::Relay& relay,
                                                                               const RelayStart& start) {
    // Has to run before the relay's main loop: the client is still waiting for the end of its
    // start-up, and the values to report are known only once a backend has taken the settings.
    auto values = co_await relay::start_with_settings(relay);
    if (!values) {
        co_return std::unexpected(errors::BoxedError(std::move(values.error())));
    }
    co_return co_await finish_startup(start, *values);
}

}  // namespace

// Completes a start-up that was held back because the client asked for settings. The values
// written come from `reported`, while the server version and cancel key are those the session put
// into `start`.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> finish_startup(
    const RelayStart& start, const relay::SessionSettings& reported) {
    // The client's own settings decide, not `reported`: without them there is nothing left to
    // send, and the call succeeds without writing.
    if (start.settings.empty()) {
        co_return errors::Result<void, errors::BoxedError>{};
    }
    std::vector<std::byte> bytes(8192);
    auto written = handshake::write_session_start(bytes, reported, start.server_version.get(), start.cancel_key);
    if (!written) {
        co_return std::unexpected(errors::BoxedError(std::move(written.error())));
    }
    auto sent = co_await protocol::write_all(*start.stream, std::span<const std::byte>(bytes.data(), *written));
    if (!sent) {
        co_return std::unexpected(errors::BoxedError(std::move(sent.error())));
    }
    co_return errors::Result<void, errors::BoxedError>{};
}

// Runs in three steps: it collects its own task handle, builds the relay from `start`, and, if the
// client asked for settings, finishes the start-up before relaying. An error of any step becomes
// the result, which the session task logs.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> run_session_relay(RelayStart start) {
    // The stream stays alive as long as this relay uses it.
    std::shared_ptr<connection::ConnectionStream> stream = start.stream;
    // The session can send this handle only after it has spawned this coroutine, so the relay
    // waits for it here. Without a channel, or if the sender is gone, the handle stays
    // default-constructed and the relay runs all the same.
    runtime::AbortHandle relay_task;
    if (start.relay_task) {
        if (auto own = co_await start.relay_task->recv()) {
            relay_task = std::move(*own);
        }
    }
    // Moves the pool, arena, cancel receiver and session handle out of `start`. The stream,
    // settings, server version and cancel key must stay behind, since finish_startup reads them
    // later; that is why the settings are copied. When there is no cancel receiver, one from a
    // fresh channel takes its place, and its sender goes away with the temporary pair.
    relay::RelayArgs args{
        .client = stream.get(),
        .client_description = fmt_client_description(start.description),
        .user = shared_text(*start.description.user),
        .database = shared_text(*start.description.database),
        .pool = std::move(start.pool),
        .arena = std::move(start.arena),
        .mode = relay_mode_of(start.relay_mode),
        .client_wait_limit = nanoseconds_of(start.client_wait_limit),
        .cancel = start.cancel ? std::move(*start.cancel) : relay::cancel_channel().second,
        .session_task = std::move(start.session_task),
        .relay_task = std::move(relay_task),
        .settings = start.settings.empty() ? nullptr : std::make_shared<const relay::SessionSettings>(start.settings),
    };
    // Read before `args` is moved into the relay, as the pointer can't be relied on afterwards.
    const bool settings_pending = args.settings != nullptr;
    relay::Relay relay = relay::new_relay(std::move(args));
    if (settings_pending) {
        auto started = co_await start_session(relay, start);
        // A failed start ends the session before any relaying, and the client is sent no error
        // message from here.
        if (!started) {
            co_return started;
        }
    }
    auto ended = co_await relay::run_relay(relay);
    if (!ended) {
        // The violation is worked out from the error before that error is moved into the result
        // below, and the client is told before the coroutine ends, while the session still has the
        // stream open.
        if (auto violation = client_protocol_violation(ended.error())) {
            co_await tell_client(*stream, *violation);
        }
        co_return std::unexpected(errors::BoxedError(std::move(ended.error())));
    }
    co_return errors::Result<void, errors::BoxedError>{};
}

}  // namespace tyrn::relay_helper
