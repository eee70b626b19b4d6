// The control client's one exchange with the pooler.
#include "client.hpp"

#include <fmt/format.h>

#include "connection/connect.hpp"
#include "logging/logger.hpp"
#include "tyrn/control/framed.hpp"
#include "tyrn/control/pretty.hpp"

namespace tyrn::ctrl {

namespace {

// Runs one request and reply with the pooler over a fresh connection, as a single coroutine. Each
// stage that fails ends the exchange with its own CtrlError variant, carrying the underlying error
// and, for connecting and sending, the address or command its message shows.
constexpr std::string_view log_target = "tyrn_ctrl";

// The operating system's error behind a failed connect.
errors::IoError io_error_of(const connection::Error& error) {
    if (const auto* establish = error.get_if<connection::Error::Establish>()) {
        return establish->source;
    }
    if (const auto* no_local = error.get_if<connection::Error::NoLocalAddress>()) {
        return no_local->source;
    }
    // Other connect failures carry no system error, so only their message text is kept.
    return errors::IoError::custom(errors::IoError::Kind::Other, error.message());
}

}  // namespace

std::string CtrlError::message() const {
    switch (kind()) {
        case Kind::Connect: return fmt::format("Connection to TYRN at {} failed", get_if<Connect>()->address);
        case Kind::Send: return fmt::format("Can't send command {}", get_if<Send>()->command);
        // Receive leaves the switch for the return below it, which also gives the function a value
        // on its last path.
        case Kind::Receive: break;
    }
    return "Receiving reply";
}

boost::asio::awaitable<errors::Result<ExchangeOutcome, CtrlError>> exchange(connection::IpSocketAddress address,
                                                                            control::ControlCommand command) {
    auto connected = co_await connection::connect(connection::ConnectionAddress(address));
    if (!connected) {
        CtrlError::Connect failure{io_error_of(connected.error()), address};
        co_return std::unexpected(CtrlError(std::move(failure)));
    }
    control::ControlFramed framed(std::move(connected->stream));

    // The message is moved into the send, while the command itself stays available for the error.
    control::ControlMessage message(command);
    auto sent = co_await framed.send(std::move(message));
    if (!sent) {
        CtrlError::Send failure{std::move(sent.error()), command};
        co_return std::unexpected(CtrlError(std::move(failure)));
    }

    // Only the first frame is read; the connection closes with `framed`.
    auto reply = co_await framed.next_reply();
    if (!reply) {
        CtrlError::Receive failure{std::move(reply.error())};
        co_return std::unexpected(CtrlError(std::move(failure)));
    }
    // Two levels are told apart here: a failed read was handled above, and an empty result means
    // the stream ended before a reply, which is an outcome and not an error.
    if (!*reply) {
        TYRN_LOG_WARN(log_target, "Connection closed before reply is available");
        co_return ExchangeOutcome::ClosedBeforeReply;
    }
    TYRN_LOG_INFO(log_target, "Received reply: {}", control::pretty_debug_string(**reply));
    co_return ExchangeOutcome::Replied;
}

}  // namespace tyrn::ctrl
