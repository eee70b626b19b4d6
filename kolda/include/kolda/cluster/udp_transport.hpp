#pragma once
// The node's transport on real sockets: the multicast group of the `udp`
// settings, with the sending socket and its batch behind `NodeTransport`,
// and the receive task and its ticker feeding the node's deliveries.
//
//   auto handle = cluster_start_listener(joined, settings, udp_transport_factory());
//
// Received batches reach the node through two bounded channels: the receive
// task's datagram channel (`forward_capacity` batches) and the node's
// delivery channel (`delivery_capacity`), with a forwarder between them
// that turns each `ReceivedDatagrams` into a `Delivery` and waits for room.
// So at most those batches, and the one in the forwarder's hands, wait for
// the node; beyond that the receive task stops reading and the kernel drops
// what no longer fits the socket's buffer.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "kolda/cluster/transport.hpp"
#include "kolda/udp/batch.hpp"
#include "kolda/udp/config.hpp"
#include "kolda/udp/receiver.hpp"
#include "kolda/udp/transport.hpp"

namespace kolda::cluster {

// Received batches that wait between the receive task and the forwarder.
inline constexpr std::size_t forward_capacity = 4;

// `NodeTransport` over the sending socket and its batch.
class UdpNodeTransport final : public NodeTransport {
public:
    // `socket` is the settings the sending socket was joined with (for leaving).
    UdpNodeTransport(udp::UdpSender sender, udp::config::SocketConfig socket);

    errors::Result<void, udp::UdpSenderError> push_rpc(const state::Rpc& rpc) override;
    errors::Result<void, udp::UdpSenderError> push_sys(const state::SysMessage& message) override;
    // udp_flush: on a send error the datagrams not sent stay for the next pass.
    boost::asio::awaitable<errors::Result<void, udp::UdpSenderError>> send_batch(const state::Node& header) override;
    // Drops the sending socket's membership; the socket closes with the transport.
    errors::Result<void, errors::BoxedError> leave() override;

    const udp::UdpSendBuffer& batch() const noexcept { return sender_.batch; }

private:
    udp::UdpSender sender_;
    udp::config::SocketConfig socket_;
};

// A received batch as the node takes it: peer messages with their sources,
// system messages with theirs.
Delivery delivery_of(udp::ReceivedDatagrams datagrams);

// Takes batches off `datagrams` and puts them, as deliveries, on
// `deliveries`, waiting for room; ends once the node's end is gone (then the
// receive task and the ticker end at their next send) or every sender of
// `datagrams` is.
boost::asio::awaitable<void> forward_deliveries(udp::DatagramReceiver datagrams, DeliverySender deliveries);

// Builds the transport with `udp_transport_new`; its receiver starts the
// receive task, the ticker and the forwarder on the current runtime.
TransportFactory udp_transport_factory();

}  // namespace kolda::cluster
