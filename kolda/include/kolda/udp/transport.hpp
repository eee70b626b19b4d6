#pragma once
// A consensus node's UDP transport: the sending socket with its send batch
// and the receiving socket with its receive batch, both joined to the
// group of the `udp` settings.
//
//   auto transport = udp_transport_new(config.udp);         // or UdpConfigError
//   auto [tx, rx] = runtime::mpsc::bounded<ReceivedDatagrams>(4);
//   spawn_udp_receiver(std::move(transport->receiver), tx, half_heartbeat);
//   udp_push_rpc(transport->sender.batch, rpc);
//   co_await udp_flush(transport->sender.batch, transport->sender.socket, own_node);
//   ... on teardown: udp_socket_leave(config.udp.socket, transport->sender.socket)

#include "errors/error.hpp"
#include "kolda/udp/batch.hpp"
#include "kolda/udp/config.hpp"
#include "kolda/udp/errors.hpp"
#include "kolda/udp/socket.hpp"

namespace kolda::udp {

// The half the node keeps.
struct UdpSender {
    UdpSocket socket;
    UdpSendBuffer batch;
};

struct UdpTransport {
    UdpSender sender;
    // The half the receive task takes (spawn_udp_receiver).
    UdpRecvBuffer receiver;
};

// Joins the sending socket, sizes its batch (`send-buffer-capacity` slots of
// `max-log-size` bytes, all to `group`), then the receiving socket and its
// batch (`recv-buffer-capacity` slots). The first error; when the receiving
// socket fails the sending half is released first.
errors::Result<UdpTransport, UdpConfigError> udp_transport_new(const config::Config& config);

}  // namespace kolda::udp
