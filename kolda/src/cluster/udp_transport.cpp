// The node's transport over the multicast sockets, and the forwarding of received batches.
#include "kolda/cluster/udp_transport.hpp"

#include <memory>
#include <optional>

#include "kolda/udp/socket.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

namespace kolda::cluster {

// Queues outgoing RPCs and system messages in one batch, flushes it to the multicast group on
// request, and turns received datagrams into deliveries for the node. The push calls only add to
// the sender's batch, so nothing leaves until send_batch flushes it with the node's header. On the
// receiving side, the start function from the factory joins two tasks by a bounded channel: the
// UDP receiver fills it, and forward_deliveries converts each item and passes it on.
UdpNodeTransport::UdpNodeTransport(udp::UdpSender sender, udp::config::SocketConfig socket)
    : sender_(std::move(sender)), socket_(std::move(socket)) {}

errors::Result<void, udp::UdpSenderError> UdpNodeTransport::push_rpc(const state::Rpc& rpc) {
    auto pushed = udp::udp_push_rpc(sender_.batch, rpc);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return {};
}

errors::Result<void, udp::UdpSenderError> UdpNodeTransport::push_sys(const state::SysMessage& message) {
    auto pushed = udp::udp_push_sys(sender_.batch, message);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    return {};
}

// The header is held by reference across the flush, so the caller keeps both it and this transport
// alive until the awaited call ends.
boost::asio::awaitable<errors::Result<void, udp::UdpSenderError>> UdpNodeTransport::send_batch(
    const state::Node& header) {
    co_return co_await udp::udp_flush(sender_.batch, sender_.socket, header);
}

errors::Result<void, errors::BoxedError> UdpNodeTransport::leave() {
    auto left = udp::udp_socket_leave(socket_, sender_.socket);
    if (!left) return std::unexpected(errors::BoxedError(std::move(left.error())));
    return {};
}

// Joins sys[i] with sys_sources[i] by index, so there must be a source for each system message.
// RPC sources stay in a vector of their own.
Delivery delivery_of(udp::ReceivedDatagrams datagrams) {
    std::vector<ReceivedSys> sys;
    sys.reserve(datagrams.sys.size());
    for (std::size_t i = 0; i < datagrams.sys.size(); ++i) {
        sys.push_back(ReceivedSys{std::move(datagrams.sys[i]), datagrams.sys_sources[i]});
    }
    return Delivery(std::move(datagrams.rpcs), std::move(sys), std::move(datagrams.rpc_sources));
}

// Ends when the datagram channel yields nothing more or the delivery side refuses a send. Both
// channel ends belong to this coroutine, so its return releases them and the stop reaches the
// other side.
boost::asio::awaitable<void> forward_deliveries(udp::DatagramReceiver datagrams, DeliverySender deliveries) {
    for (;;) {
        auto received = co_await datagrams.recv();
        if (!received) co_return;
        if (!co_await deliveries.send(delivery_of(std::move(*received)))) co_return;
    }
}

TransportFactory udp_transport_factory() {
    return [](const udp::config::Config& config) -> errors::Result<TransportParts, udp::UdpConfigError> {
        auto transport = udp::udp_transport_new(config);
        if (!transport) return std::unexpected(std::move(transport.error()));
        auto sender = std::make_unique<UdpNodeTransport>(std::move(transport->sender), config.socket);
        // The receive batch moves into the receive task when the node starts
        // its receiver; a second start finds nothing left to start.
        auto batch = std::make_shared<std::optional<udp::UdpRecvBuffer>>(std::move(transport->receiver));
        auto start = [batch](DeliverySender deliveries, std::chrono::milliseconds wake_period) {
            if (!batch->has_value()) return;
            udp::UdpRecvBuffer taken = std::move(**batch);
            // Moving the buffer out leaves the optional engaged; this reset is what makes
            // has_value false for a second start.
            batch->reset();
            auto [datagram_sender,
                  datagram_receiver] = runtime::mpsc::bounded<udp::ReceivedDatagrams>(forward_capacity);
            runtime::spawn(forward_deliveries(std::move(datagram_receiver), std::move(deliveries)));
            udp::spawn_udp_receiver(std::move(taken), std::move(datagram_sender), wake_period);
        };
        return TransportParts{std::move(sender), std::move(start)};
    };
}

}  // namespace kolda::cluster
