#pragma once
// The control listener: binds the control address, accepts TCP connections
// and runs one detached control session per connection. A session answers
// Clients and Servers from its own statistics snapshot and Quit by sending
// the termination message once the Quit reply is written out, one reply frame
// per command, in order.
//
//   auto listener = runtime::spawn(
//       tyrn::control::control_listener_task(address, std::move(termination_tx), std::move(stats_handle)));
//   // JoinHandle<Result<void, ControlsError>>: "Controls error" caused by the ControlError.
//
// Log target "tyrn::control".

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "stats/stats.hpp"
#include "tyrn/control/codec.hpp"
#include "tyrn/terminate.hpp"

namespace tyrn::control {

// The variants of `ControlError`, named again inside it.
namespace control_error_variants {

struct Parsing {
    ControlDecodeError source;
};
struct Sending {
    ControlEncodeError source;
};
struct Closing {
    ControlEncodeError source;  // always its Io variant
};
struct Binding {
    errors::IoError source;
    connection::IpSocketAddress address;
};
struct Incoming {
    errors::IoError source;
};

// In the order of the variants.
enum class Kind { Parsing, Sending, Closing, Binding, Incoming };

}  // namespace control_error_variants

// Why the listener or a session ended.
class ControlError final
    : public errors::VariantError<control_error_variants::Kind, control_error_variants::Parsing,
                                  control_error_variants::Sending, control_error_variants::Closing,
                                  control_error_variants::Binding, control_error_variants::Incoming> {
public:
    using Parsing = control_error_variants::Parsing;
    using Sending = control_error_variants::Sending;
    using Closing = control_error_variants::Closing;
    using Binding = control_error_variants::Binding;
    using Incoming = control_error_variants::Incoming;
    using VariantError::VariantError;

    // "Data parsing error", "Data sending error", "Channel closing error",
    // "Socket binding to {address} error", "Accept error".
    std::string message() const override;
};

// The listener task's error: "Controls error", caused by the ControlError.
class ControlsError final : public errors::Error {
public:
    explicit ControlsError(ControlError source) : source_(std::move(source)) {}
    std::string message() const override { return "Controls error"; }
    // Always the ControlError.
    const errors::Error* source() const noexcept override { return &source_; }

private:
    ControlError source_;
};

// What the listener does after a failed accept.
enum class AcceptDecision {
    AcceptAgain,     // a per-connection failure: accept again at once
    End,             // end the listener with Incoming
    WarnAndBackOff,  // log "`Other` i/o error detected: {}", wait 5 seconds
    PauseBriefly,    // wait 10 milliseconds
};

// The decision for an accept error. EPERM (a firewall rule refused the
// connection) counts as a per-connection failure.
AcceptDecision control_accept_error_policy(const errors::IoError& error);

// Binds `address` and serves until binding or accepting fails; never ends
// with success. Nothing is logged for a binding failure.
boost::asio::awaitable<errors::Result<void, ControlError>> control_listener(connection::IpSocketAddress address,
                                                                            TerminationSender termination,
                                                                            stats::StatsHandle stats);

// The two halves of control_listener: binding (Binding on failure) and the
// accept loop over a bound socket (made on the calling task's executor).
boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::acceptor, ControlError>> bind_control_listener(
    connection::IpSocketAddress address);
boost::asio::awaitable<errors::Result<void, ControlError>> serve_control_listener(
    boost::asio::ip::tcp::acceptor acceptor, TerminationSender termination, stats::StatsHandle stats);

// control_listener with the "Controls error" context, for the supervised task.
boost::asio::awaitable<errors::Result<void, ControlsError>> control_listener_task(connection::IpSocketAddress address,
                                                                                  TerminationSender termination,
                                                                                  stats::StatsHandle stats);

// Serves one connection until the peer closes it or a frame is bad; logs
// "Session ended with error {}" on failure.
boost::asio::awaitable<void> control_session(boost::asio::ip::tcp::socket socket, TerminationSender termination,
                                             stats::StatsHandle stats);

}  // namespace tyrn::control
