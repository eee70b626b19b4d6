#pragma once
// The orderly stop: Ctrl-C (SIGINT) or a Quit control command. The shutdown
// task waits for the first of the two and then signals the shutdown watch.
//
//   auto [shutdown_tx, shutdown_rx] = tyrn::control::shutdown_watch();
//   auto [termination_tx, termination_rx] = tyrn::control::termination_channel();
//   runtime::spawn(tyrn::control::shutdown_signal_task(std::move(termination_rx),
//                                                     std::move(shutdown_tx)));  // detached
//   ... termination_tx goes to the control listener, shutdown_rx copies to the
//   tasks that must wind down (`co_await rx.changed()` completes on stop).
//
// Log target "tyrn::control::terminate" (and "tyrn" for a failed handler).

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

namespace tyrn::control {

// The shutdown watch: an empty value, published once when the process stops;
// closed when the shutdown task ends.
using ShutdownSender = runtime::watch::Sender<std::monostate>;
using ShutdownReceiver = runtime::watch::Receiver<std::monostate>;
using ShutdownWatch = ShutdownReceiver;

std::pair<ShutdownSender, ShutdownReceiver> shutdown_watch();

// The sending side of the termination channel; copies are cheap.
class TerminationSender {
public:
    explicit TerminationSender(runtime::mpsc::UnboundedSender<std::monostate> sender) : sender_(std::move(sender)) {}

    // Queues one termination message; when the shutdown task is gone it logs
    // "Unable to send termination signal: send failed because receiver is gone".
    void send_termination() const;

private:
    // Sending does not change the sender.
    mutable runtime::mpsc::UnboundedSender<std::monostate> sender_;
};

// The shutdown task's end. Also a select source giving std::monostate: ready
// when a message arrives, never once every sender is gone.
class TerminationReceiver {
public:
    explicit TerminationReceiver(runtime::mpsc::Receiver<std::monostate> receiver) : receiver_(std::move(receiver)) {}
    TerminationReceiver(TerminationReceiver&&) noexcept = default;
    TerminationReceiver& operator=(TerminationReceiver&&) noexcept = default;

    // Completes when a termination message arrives ("Received a termination
    // signal" at INFO). When every sender is gone it logs "Termination sender
    // dropped" at DEBUG, lets go of the channel, and never completes.
    boost::asio::awaitable<void> await_termination();

    bool is_finished() const noexcept { return finished_; }

    std::optional<std::monostate> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx);
    void unwatch_select(const runtime::SelectContext& ctx);

private:
    std::optional<runtime::mpsc::Receiver<std::monostate>> receiver_;
    bool finished_ = false;
};

// A new termination channel: copyable sender, the one receiver.
std::pair<TerminationSender, TerminationReceiver> termination_channel();

// Free-function spellings of the two operations.
inline void send_termination(const TerminationSender& sender) { sender.send_termination(); }
inline boost::asio::awaitable<void> await_termination(TerminationReceiver& receiver) {
    return receiver.await_termination();
}

// Waits for SIGINT (caught from the task's first run on) or a termination
// message, then publishes on the shutdown watch and ends, closing the watch.
// If SIGINT can't be caught it logs "Unable to set up ctrl-c handler: {}"
// (target "tyrn") and ends without publishing.
boost::asio::awaitable<void> shutdown_signal_task(TerminationReceiver termination, ShutdownSender shutdown);

}  // namespace tyrn::control
