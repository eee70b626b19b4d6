// The node loop: commands and delivery passes on the node's own task.
#include "kolda/cluster/node_loop.hpp"

#include <chrono>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/select.hpp"

namespace kolda::cluster {

namespace {
// Runs the node on a single task that waits for a command or a delivery and finishes one before
// taking the next, so the node's state needs no lock. Commands act on the state at once, while a
// delivery is filtered, processed and followed by the sending of the batch. A stop or a closed
// channel ends the loop, which then drops waiting completions, closes the command channel and
// leaves the multicast group.
constexpr const char* internal = "kolda::cluster::internal";

// Completions are answered last, after the batch has gone out. A failed step is logged and ends
// this pass alone; the completions stay queued for a later one.
boost::asio::awaitable<void> run_pass(ClusterNode& node, state::ClockReading now, Delivery& delivery,
                                      PendingQueue& pending) {
    check_senders(node, delivery);
    if (auto placed = delivery_pass(node, now, delivery); !placed) {
        TYRN_LOG_ERROR(internal, "{}", errors::ErrorChain{placed.error()});
        co_return;
    }
    if (auto sent = co_await node.transport->send_batch(own_header(node)); !sent) {
        const NodeError error(state::node_error_variants::UdpSend{std::move(sent.error())});
        TYRN_LOG_ERROR(internal, "{}", errors::ErrorChain{error});
        co_return;
    }
    answer_completions(node, pending);
}

}  // namespace

// Splits whole milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
state::ClockReading SystemClock::now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return state::ClockReading{millis / 1000, static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
}

boost::asio::awaitable<void> cluster_node_loop(ClusterNode node, CommandReceiver commands, DeliveryReceiver deliveries,
                                               std::shared_ptr<NodeClock> clock) {
    PendingQueue pending;
    // Besides a Stop command, applying the log can end the loop, since apply_logs is handed this
    // flag.
    while (!node.stopped) {
        auto next = co_await runtime::select(commands, deliveries);
        if (next.index() == 0) {
            auto command = std::get<0>(std::move(next));
            if (!command) {
                TYRN_LOG_INFO(internal, "commands channel closed. stoping cluster node.");
                emit(node, NodeEvent::Stopped{});
                break;
            }
            dispatch_command(node, std::move(*command), pending);
            continue;
        }
        auto delivery = std::get<1>(std::move(next));
        if (!delivery) {
            TYRN_LOG_ERROR(internal, "udp receiver is closed");
            emit(node, NodeEvent::Stopped{});
            break;
        }
        co_await run_pass(node, clock->now(), *delivery, pending);
    }
    // Later commands fail at once: the receiver is gone, and with it every waiting completion.
    pending.clear();
    commands.close();
    if (auto left = node.transport->leave(); !left) {
        TYRN_LOG_ERROR(internal, "error leaving multicast group: {}", left.error());
    }
}

}  // namespace kolda::cluster
