// The receive task's read passes and the ticker's empty deliveries.
#include "kolda/udp/receiver.hpp"

#include "logging/logger.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace kolda::udp {

namespace {
constexpr auto receiver_target = "kolda::udp::receiver";
}

void spawn_udp_receiver(UdpRecvBuffer batch, DatagramSender sender, std::chrono::milliseconds tick_period) {
    runtime::spawn(udp_receiver_task(std::move(batch), sender));
    runtime::spawn(udp_receiver_tick(tick_period, std::move(sender)));
}

namespace {

boost::asio::awaitable<void> deliver_read_passes(UdpRecvBuffer batch, DatagramSender sender) {
    for (;;) {
        ReceivedDatagrams delivery = co_await batch.read_pass();
        if (!co_await sender.send(std::move(delivery))) {
            co_return;
        }
    }
}

}  // namespace

// The reads run in a task of their own, so that the node's end stops them
// at once: on a silent group no datagram would come to tell them.
boost::asio::awaitable<void> udp_receiver_task(UdpRecvBuffer batch, DatagramSender sender) {
    auto reads = runtime::spawn(deliver_read_passes(std::move(batch), sender));
    co_await runtime::select(reads, sender.closed_source());
    reads.abort();
    co_await reads.join();
}

boost::asio::awaitable<void> udp_receiver_tick(std::chrono::milliseconds period, DatagramSender sender) {
    if (period < min_tick_period) {
        TYRN_LOG_WARN(receiver_target, "tick period of {} ms raised to {} ms", period.count(), min_tick_period.count());
        period = min_tick_period;
    }
    runtime::Interval interval(period);
    for (;;) {
        co_await interval.tick();
        auto sent = sender.try_send(ReceivedDatagrams{});
        if (!sent && sent.error().kind() == runtime::mpsc::TrySendError<ReceivedDatagrams>::Kind::Closed) {
            co_return;
        }
    }
}

}  // namespace kolda::udp
