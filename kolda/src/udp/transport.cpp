// Building a node's UDP transport from its settings.
#include "kolda/udp/transport.hpp"

namespace kolda::udp {

// Joins the group twice from the same settings, giving sending and receiving a socket each. The
// first error is returned as it is, and a send socket already made is then closed by its
// destructor. Buffers are sized from the configuration.
errors::Result<UdpTransport, UdpConfigError> udp_transport_new(const config::Config& config) {
    auto send_socket = udp_socket_join(config.socket);
    if (!send_socket) {
        return std::unexpected(std::move(send_socket.error()));
    }
    auto send_batch = udp_send_buffer_new(config.send_buffer_capacity, config.max_log_size, config.socket.group);
    auto recv_socket = udp_socket_join(config.socket);
    if (!recv_socket) {
        return std::unexpected(std::move(recv_socket.error()));
    }
    return UdpTransport{
        UdpSender{std::move(*send_socket), std::move(send_batch)},
        udp_recv_buffer_new(std::move(*recv_socket), config.recv_buffer_capacity, config.max_log_size),
    };
}

}  // namespace kolda::udp
