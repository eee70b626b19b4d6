// A control session: serves the commands of one control connection.
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/logger.hpp"
#include "tyrn/control/framed.hpp"
#include "tyrn/control/listener.hpp"

namespace tyrn::control {

namespace {

// Serves commands one after another until the peer closes or a step fails.
boost::asio::awaitable<errors::Result<void, ControlError>> serve(ControlFramed& framed,
                                                                 const TerminationSender& termination,
                                                                 stats::StatsHandle& stats) {
    for (;;) {
        auto command = co_await framed.next_command();
        if (!command) {
            ControlError::Parsing parsing{std::move(command.error())};
            co_return std::unexpected(ControlError(std::move(parsing)));
        }
        if (!*command) {
            auto shut = co_await framed.shutdown();
            framed.stream().close();
            if (!shut) {
                ControlError::Closing closing{ControlEncodeError(std::move(shut.error()))};
                co_return std::unexpected(ControlError(std::move(closing)));
            }
            co_return errors::Result<void, ControlError>{};
        }
        std::optional<ControlReply> reply;
        switch (**command) {
            case ControlCommand::Clients:
                co_await stats.update();
                reply.emplace(ControlReply::Clients{stats.clients()});
                break;
            case ControlCommand::Servers:
                co_await stats.update();
                reply.emplace(ControlReply::Servers{stats.servers()});
                break;
            case ControlCommand::Quit: reply.emplace(ControlReply::Quit{}); break;
        }
        ControlMessage message(std::move(*reply));
        auto sent = co_await framed.send(std::move(message));
        // The stop begins once the reply is written out, so that the client
        // learns the command was taken; it begins also when writing failed.
        if (**command == ControlCommand::Quit) {
            termination.send_termination();
        }
        if (!sent) {
            ControlError::Sending sending{std::move(sent.error())};
            co_return std::unexpected(ControlError(std::move(sending)));
        }
    }
}

}  // namespace

boost::asio::awaitable<void> control_session(boost::asio::ip::tcp::socket socket, TerminationSender termination,
                                             stats::StatsHandle stats) {
    ControlFramed framed(connection::ConnectionStream(std::move(socket)));
    auto outcome = co_await serve(framed, termination, stats);
    // At shutdown the runtime cancels the session's pending read: that is
    // no bad frame, and the session ends quietly.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        co_return;
    }
    if (!outcome) {
        TYRN_LOG_ERROR("tyrn::control", "Session ended with error {}", outcome.error());
    }
}

}  // namespace tyrn::control
