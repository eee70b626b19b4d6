/*
 * Accepts control connections on a TCP port and starts a detached session for each one. The task
 * entry point binds the acceptor first and then hands it to the accept loop, and an error from
 * either step travels back up as a ControlsError. A policy function sorts accept errors into those
 * that are retried at once, retried after a pause, or end the loop. The loop itself returns only
 * with such an ending error.
 */
#include "tyrn/control/listener.hpp"

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/endpoint.hpp"
#include "connection/io_error_code.hpp"
#include "connection/socket_options.hpp"
#include "logging/logger.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tyrn::control {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr const char* log_target = "tyrn::control";
// Makes async_accept give its error code as a value instead of throwing, so the accept loop can
// pass it to the policy.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Each warning about an `Other` error is followed by this pause, so a lasting fault logs about one
// line in 5 seconds.
constexpr std::chrono::seconds other_error_pause{5};
// Keeps a lasting error from spinning the loop: 10 ms allows at most about 100 attempts a second.
constexpr std::chrono::milliseconds brief_pause{10};
}  // namespace

std::string ControlError::message() const {
    switch (kind()) {
        case Kind::Parsing: return "Data parsing error";
        case Kind::Sending: return "Data sending error";
        case Kind::Closing: return "Channel closing error";
        case Kind::Binding: return fmt::format("Socket binding to {} error", std::get<Binding>(variant()).address);
        case Kind::Incoming: break;
    }
    return "Accept error";
}

// Decides from the error alone what the accept loop does next. Kinds that concern a single
// connection lead straight to another accept, invalid input or data ends the listener, and a kind
// not listed here falls to the brief pause.
AcceptDecision control_accept_error_policy(const errors::IoError& error) {
    using Kind = errors::IoError::Kind;
    switch (error.kind()) {
        case Kind::ConnectionRefused:
        case Kind::ConnectionReset:
        case Kind::ConnectionAborted:
        case Kind::BrokenPipe:
        case Kind::Interrupted: return AcceptDecision::AcceptAgain;
        // The kind alone does not settle this case, so the system code is compared too: EPERM goes
        // on accepting, while another code such as EACCES ends the listener.
        case Kind::PermissionDenied:
            // Linux reports a connection refused by a firewall rule as EPERM:
            // that connection is lost, the listening socket is fine.
            return error.os_code() == EPERM ? AcceptDecision::AcceptAgain : AcceptDecision::End;
        case Kind::InvalidInput:
        case Kind::InvalidData: return AcceptDecision::End;
        case Kind::Other: return AcceptDecision::WarnAndBackOff;
        default: return AcceptDecision::PauseBriefly;
    }
}

// Each step runs only while ec is clear, so the code checked at the end is that of the first step
// that failed. It is returned together with the address, which the error message prints.
asio::awaitable<errors::Result<tcp::acceptor, ControlError>> bind_control_listener(
    connection::IpSocketAddress address) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint = connection::tcp_endpoint_of(address);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Has to come before bind to take effect; on Linux it lets a restarted process bind again
        // while old connections of the port are still in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        ControlError::Binding binding{connection::io_error_from(ec), address};
        co_return std::unexpected(ControlError(std::move(binding)));
    }
    co_return std::move(acceptor);
}

asio::awaitable<errors::Result<void, ControlError>> serve_control_listener(tcp::acceptor acceptor,
                                                                           TerminationSender termination,
                                                                           stats::StatsHandle stats) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (!ec) {
            (void)connection::set_tcp_options(socket);  // a refusal shows at the first read or write
            // The socket is moved in, while termination and stats are copied, because the loop
            // needs them again for the next connection and the detached session can outlive this
            // pass.
            auto session = control_session(std::move(socket), termination, stats);
            runtime::spawn(std::move(session));  // detached
            continue;
        }
        if (ec == asio::error::operation_aborted) {
            // The task is being cancelled: the next suspension ends it.
            co_await runtime::yield_now();
            continue;
        }
        errors::IoError error = connection::io_error_from(ec);
        switch (control_accept_error_policy(error)) {
            case AcceptDecision::AcceptAgain: break;
            case AcceptDecision::End: {
                // A failure to close goes unreported so that the accept error, the actual cause,
                // is what the caller gets.
                boost::system::error_code ignored;
                acceptor.close(ignored);
                ControlError::Incoming incoming{std::move(error)};
                co_return std::unexpected(ControlError(std::move(incoming)));
            }
            case AcceptDecision::WarnAndBackOff:
                TYRN_LOG_WARN(log_target, "`Other` i/o error detected: {}", error);
                co_await runtime::sleep(other_error_pause);
                break;
            case AcceptDecision::PauseBriefly: co_await runtime::sleep(brief_pause); break;
        }
    }
}

asio::awaitable<errors::Result<void, ControlError>> control_listener(connection::IpSocketAddress address,
                                                                     TerminationSender termination,
                                                                     stats::StatsHandle stats) {
    auto acceptor = co_await bind_control_listener(address);
    if (!acceptor) {
        co_return std::unexpected(std::move(acceptor.error()));
    }
    co_return co_await serve_control_listener(std::move(*acceptor), std::move(termination), std::move(stats));
}

asio::awaitable<errors::Result<void, ControlsError>> control_listener_task(connection::IpSocketAddress address,
                                                                           TerminationSender termination,
                                                                           stats::StatsHandle stats) {
    auto outcome = co_await control_listener(address, std::move(termination), std::move(stats));
    if (!outcome) {
        co_return std::unexpected(ControlsError(std::move(outcome.error())));
    }
    co_return errors::Result<void, ControlsError>{};
}

}  // namespace tyrn::control
