/*
 * Turns SIGINT or a termination request from within the process into one shutdown notice. Requests
 * travel over an unbounded channel, and shutdown_signal_task waits for whichever of the two comes
 * first. It then replaces the value in the watch, which its receivers see as a change.
 * TerminationReceiver can be used in a select, and once its senders are gone it stays pending
 * instead of counting as a request.
 */
#include "tyrn/terminate.hpp"

#include <csignal>

#include "logging/logger.hpp"
#include "runtime/signal.hpp"

namespace tyrn::control {

namespace {
constexpr const char* log_target = "tyrn::control::terminate";
}

// The value carries no information; what receivers look for is that it has changed.
std::pair<ShutdownSender, ShutdownReceiver> shutdown_watch() {
    return runtime::watch::channel<std::monostate>(std::monostate{});
}

std::pair<TerminationSender, TerminationReceiver> termination_channel() {
    auto [sender, receiver] = runtime::mpsc::unbounded<std::monostate>();
    return {TerminationSender(std::move(sender)), TerminationReceiver(std::move(receiver))};
}

void TerminationSender::send_termination() const {
    // A failed send means that the receiver has gone, as it does after the first request or
    // SIGINT, so it is a warning and not an error.
    if (!sender_.send(std::monostate{})) {
        TYRN_LOG_WARN(log_target, "Unable to send termination signal: {}", "send failed because receiver is gone");
    }
}

std::optional<std::monostate> TerminationReceiver::poll_select(const runtime::SelectContext& ctx) {
    // Once finished_ is set this stays pending for good, and a select over it and SIGINT then
    // depends on SIGINT alone.
    if (finished_ || !receiver_) {
        return std::nullopt;
    }
    // Three answers are possible: nothing yet, a message, or an empty inner value for a closed
    // channel.
    auto polled = receiver_->poll_select(ctx);
    if (!polled) {
        return std::nullopt;
    }
    if (*polled) {
        TYRN_LOG_INFO(log_target, "Received a termination signal");
        return std::monostate{};
    }
    // Every sender is gone: no request to stop, only nothing more to wait for.
    // The receiver is let go once the select stops watching it.
    TYRN_LOG_DEBUG(log_target, "Termination sender dropped");
    finished_ = true;
    return std::nullopt;
}

void TerminationReceiver::watch_select(const runtime::SelectContext& ctx) {
    if (receiver_ && !finished_) {
        receiver_->watch_select(ctx);
    }
}

void TerminationReceiver::unwatch_select(const runtime::SelectContext& ctx) {
    // Unlike watch_select this does not test finished_ first: the channel may have closed during
    // the poll, after the watch was set, and that watch still has to be removed.
    if (receiver_) {
        receiver_->unwatch_select(ctx);
        if (finished_) {
            receiver_.reset();
        }
    }
}

boost::asio::awaitable<void> TerminationReceiver::await_termination() { co_await runtime::detail::wait_one(*this); }

boost::asio::awaitable<void> shutdown_signal_task(TerminationReceiver termination, ShutdownSender shutdown) {
    auto interrupts = runtime::SignalStream::listen(SIGINT);
    if (!interrupts) {
        TYRN_LOG_ERROR("tyrn", "Unable to set up ctrl-c handler: {}", interrupts.error());
        // Ends without a notice. The sender is destroyed with the task, so receivers find the
        // watch gone, not changed.
        co_return;
    }
    {
        // Both waits end here; later sends find the channel closed.
        TerminationReceiver requests = std::move(termination);
        runtime::SignalStream stream = std::move(*interrupts);
        co_await runtime::select(stream, requests);
    }
    shutdown.send_replace(std::monostate{});
}

}  // namespace tyrn::control
