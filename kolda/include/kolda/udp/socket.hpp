#pragma once
// Consensus sockets: a non-blocking UDP socket bound to the cluster's
// multicast group and joined on one network interface, the lookup of that
// interface, leaving the group, and the two batch calls (sendmmsg,
// recvmmsg) through which every datagram passes.
//
// A socket registers with the runtime on its first wait, on the executor of
// the task that waits, so it may be made on one task and handed to another.
// It keeps one readiness flag per direction: set when a wait ends, cleared
// when the kernel says EAGAIN; a batch call on a socket whose flag is clear
// gives "would block" without a system call.

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "kolda/udp/config.hpp"
#include "kolda/udp/errors.hpp"
#include "kolda/udp/interfaces.hpp"
#include "kolda/udp/sys_calls.hpp"

namespace kolda::udp {

class UdpSocket {
public:
    // Takes `fd` (a non-blocking UDP socket of `family`).
    UdpSocket(int fd, int family, SysCalls& sys_calls = real_sys_calls()) noexcept;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const noexcept { return fd_; }
    int family() const noexcept { return family_; }
    // The address the socket is bound to.
    std::optional<connection::IpSocketAddress> local_address() const;

    bool read_ready() const noexcept { return read_ready_; }
    bool write_ready() const noexcept { return write_ready_; }
    void clear_read_ready() noexcept { read_ready_ = false; }
    void clear_write_ready() noexcept { write_ready_ = false; }

    // Wait for the kernel to report the direction ready; set its flag.
    boost::asio::awaitable<errors::Result<void, errors::IoError>> wait_readable();
    boost::asio::awaitable<errors::Result<void, errors::IoError>> wait_writable();

    SysCalls& sys_calls() const noexcept { return *sys_calls_; }
    // For tests: route the batch calls through another layer.
    void set_sys_calls(SysCalls& sys_calls) noexcept { sys_calls_ = &sys_calls; }

private:
    boost::asio::awaitable<errors::Result<void, errors::IoError>> wait(boost::asio::socket_base::wait_type type);
    void close() noexcept;

    int fd_ = -1;
    int family_ = AF_INET;
    SysCalls* sys_calls_;
    bool read_ready_ = true;
    bool write_ready_ = true;
    // Present from the first wait on; owns fd_ from then on.
    std::unique_ptr<boost::asio::ip::udp::socket> registration_;
};

// The interface to join on: the one named, or the first that is up,
// multicast capable, not loopback and has an address.
errors::Result<NetworkInterface, InterfaceError> find_multicast_interface(const std::optional<std::string>& name);

// Whether the group address is a multicast address (224/4 or ff00::/8).
bool is_multicast(const connection::IpSocketAddress& group) noexcept;

// Makes a socket bound to `group` and joined on the interface (a unicast
// group is bound unjoined, with an error line). Outgoing datagrams leave by
// the joined interface, whatever the routing table says.
errors::Result<UdpSocket, UdpConfigError> udp_socket_join(const config::SocketConfig& config);

// Drops the socket's membership; the socket stays open.
errors::Result<void, UdpConfigError> udp_socket_leave(const config::SocketConfig& config, const UdpSocket& socket);

// One sendmmsg of headers[start, start + count) (count at most 1024); the
// number sent, or the error (WouldBlock when the socket is not ready).
errors::Result<std::size_t, errors::IoError> udp_send_batch(UdpSocket& socket, mmsghdr* headers, std::size_t start,
                                                            std::size_t count);

// One recvmmsg into headers[start, end), at most 1024 of them; the number
// received, or the error (WouldBlock when the socket is not ready).
errors::Result<std::size_t, errors::IoError> udp_recv_batch(UdpSocket& socket, mmsghdr* headers, std::size_t start,
                                                            std::size_t end);

// The most datagrams one batch call moves.
inline constexpr std::size_t max_batch_datagrams = 1024;

// Fills a sockaddr_storage from a socket address; gives its length.
socklen_t to_sockaddr(const connection::IpSocketAddress& address, sockaddr_storage& storage) noexcept;
// Reads an IPv4 or IPv6 socket address.
std::optional<connection::IpSocketAddress> from_sockaddr(const sockaddr_storage& storage) noexcept;

}  // namespace kolda::udp
