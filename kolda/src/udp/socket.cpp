// Making, joining and leaving consensus sockets, and the two batch calls.
#include "kolda/udp/socket.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection/io_error_code.hpp"
#include "logging/logger.hpp"

namespace kolda::udp {

namespace {

// Opens non-blocking UDP sockets bound to the configured group address and moves datagrams through
// them in batches. Joining picks a network interface, applies the options, binds, and then takes
// up the group membership; leaving looks the interface up again and drops that membership. A wait
// registers the descriptor with asio on first use and raises a readiness flag. The batch calls
// make no system call while their flag is down, and lower it again when the kernel reports that it
// would block.
constexpr auto socket_target = "kolda::udp::socket";
constexpr auto config_target = "kolda::udp::config";
constexpr int so_max_pacing_rate = 47;

UdpConfigError os_error(int code) {
    return UdpConfigError(udp_config_error_variants::IOError{errors::IoError::from_os(code)});
}

UdpConfigError interface_error(InterfaceError error) {
    return UdpConfigError(udp_config_error_variants::InterfaceError{std::move(error)});
}

// Owns the descriptor during set-up, so that each early return of udp_socket_join closes it.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    // Leaves -1 behind, which the destructor skips; the caller must close the returned descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The kernel is told the size of T, so the argument's type matters: callers cast to the width the
// option expects. On false, errno still holds the reason.
template <typename T>
bool set_option(int fd, int level, int name, T value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

std::optional<connection::IpAddress> first_v4(const NetworkInterface& interface) {
    for (const auto& address : interface.addresses) {
        if (address.is_v4()) {
            return address;
        }
    }
    return std::nullopt;
}

in_addr in_addr_of(const connection::IpAddress& address) {
    in_addr raw{};
    // The octets are already in network order, so they are copied without a byte swap. The address
    // must be IPv4.
    std::memcpy(&raw, address.octets().data(), 4);
    return raw;
}

in6_addr in6_addr_of(const connection::IpSocketAddress& address) {
    in6_addr raw{};
    std::memcpy(&raw, address.octets().data(), 16);
    return raw;
}

std::string names_text(const std::vector<NetworkInterface>& interfaces) {
    std::string text = "[";
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", interfaces[i].name);
    }
    return text + "]";
}

// The options of the set-up, in their order; false with errno on a refusal.
bool apply_options(int fd, const config::SocketConfig& config, bool v6) {
    // An unset optional skips the call and leaves the system's default in force; the same holds
    // for the other optional settings below.
    if (config.send_buffer_size && !set_option(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(*config.send_buffer_size))) {
        return false;
    }
    if (config.recv_buffer_size && !set_option(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(*config.recv_buffer_size))) {
        return false;
    }
    // Three states: unset keeps the system's default, while true and false are both written out.
    // The option's level and name depend on the family of the group.
    if (config.loopback) {
        const int on = *config.loopback ? 1 : 0;
        if (!(v6 ? set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on)
                 : set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, on))) {
            return false;
        }
    }
    if (!v6 && config.ipv4.ttl && !set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(*config.ipv4.ttl))) {
        return false;
    }
    if (v6 && config.ipv6.hops &&
        !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, static_cast<int>(*config.ipv6.hops))) {
        return false;
    }
    if (!set_option(fd, SOL_SOCKET, so_max_pacing_rate, static_cast<std::uint32_t>(config.pacing_rate))) {
        return false;
    }
    // Must come before bind. udp_transport_new binds two sockets to the same group and port, and
    // the second bind would be refused without this.
    if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
        return false;
    }
    // Also has to precede bind. It keeps the socket to IPv6 alone, so it does not claim the port
    // for IPv4 as well.
    if (v6 && !set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
        return false;
    }
    // The present flags are read first so that adding O_NONBLOCK does not clear the others.
    // Without it a batch call on an idle socket could block the thread instead of returning
    // EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Joins the group and makes it the way out: IP_MULTICAST_IF / IPV6_MULTICAST_IF.
bool join_group(int fd, const connection::IpSocketAddress& group, const NetworkInterface& interface,
                const std::optional<connection::IpAddress>& v4_address) {
    // IPv6 names the interface by its index, IPv4 by one of its addresses, which is why only the
    // IPv4 path needs v4_address.
    if (group.is_v6()) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = in6_addr_of(group);
        request.ipv6mr_interface = interface.index;
        // The second option is tried only if the first succeeded, so errno belongs to the call
        // that failed.
        return set_option(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, request) &&
               set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interface.index));
    }
    ip_mreq request{};
    std::memcpy(&request.imr_multiaddr, group.octets().data(), 4);
    // v4_address must hold a value here; udp_socket_join returns an error before this point if the
    // interface has no IPv4 address.
    request.imr_interface = in_addr_of(*v4_address);
    return set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, request) &&
           set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, in_addr_of(*v4_address));
}

}  // namespace

// Takes ownership of the descriptor. The system calls are kept as a pointer, so that object must
// outlive the socket.
UdpSocket::UdpSocket(int fd, int family, SysCalls& sys_calls) noexcept
    : fd_(fd), family_(family), sys_calls_(&sys_calls) {}

UdpSocket::~UdpSocket() { close(); }

// The source is left with -1 and no registration, so its destructor closes nothing. The readiness
// flags travel along because they describe the descriptor.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      family_(other.family_),
      sys_calls_(other.sys_calls_),
      read_ready_(other.read_ready_),
      write_ready_(other.write_ready_),
      registration_(std::move(other.registration_)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        family_ = other.family_;
        sys_calls_ = other.sys_calls_;
        read_ready_ = other.read_ready_;
        write_ready_ = other.write_ready_;
        registration_ = std::move(other.registration_);
    }
    return *this;
}

// Can be called repeatedly: after the first call there is neither a registration nor a valid
// descriptor left to close.
void UdpSocket::close() noexcept {
    // Once registered, the asio socket owns the descriptor, so it is closed through asio and not a
    // second time with ::close. Closing it also cancels waits that are still pending.
    if (registration_) {
        boost::system::error_code ignored;
        registration_->close(ignored);
        registration_.reset();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

// Asks the kernel for the bound address. For a socket made by udp_socket_join that is the group
// and its port, which udp_socket_leave relies on.
std::optional<connection::IpSocketAddress> UdpSocket::local_address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::nullopt;
    }
    return from_sockaddr(storage);
}

boost::asio::awaitable<errors::Result<void, errors::IoError>> UdpSocket::wait(
    boost::asio::socket_base::wait_type type) {
    // Registration is put off until the first wait because the executor comes from the waiting
    // coroutine. Later waits reuse that registration and its executor.
    if (!registration_) {
        auto executor = co_await boost::asio::this_coro::executor;
        auto registered = std::make_unique<boost::asio::ip::udp::socket>(executor);
        boost::system::error_code error;
        registered->assign(family_ == AF_INET6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), fd_, error);
        // A failed assign takes no ownership: fd_ stays with this object, and registration_ stays
        // empty so that close() uses the plain call.
        if (error) {
            co_return std::unexpected(connection::io_error_from(error));
        }
        registration_ = std::move(registered);
    }
    // as_tuple delivers the error as a value, so a cancelled or failed wait becomes an error
    // result and not an exception.
    auto [error] = co_await registration_->async_wait(type, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
        co_return std::unexpected(connection::io_error_from(error));
    }
    // The flag stays up over several batch calls, until one of them meets EAGAIN, so a caller can
    // drain the socket without waiting between calls.
    if (type == boost::asio::socket_base::wait_read) {
        read_ready_ = true;
    } else {
        write_ready_ = true;
    }
    co_return errors::Result<void, errors::IoError>{};
}

boost::asio::awaitable<errors::Result<void, errors::IoError>> UdpSocket::wait_readable() {
    return wait(boost::asio::socket_base::wait_read);
}

boost::asio::awaitable<errors::Result<void, errors::IoError>> UdpSocket::wait_writable() {
    return wait(boost::asio::socket_base::wait_write);
}

bool is_multicast(const connection::IpSocketAddress& group) noexcept {
    const auto octets = group.octets();
    return group.is_v4() ? (octets[0] & 0xF0) == 0xE0 : octets[0] == 0xFF;
}

// With a name, only that interface will do, and the error says what is wrong with it. Without one,
// the first suitable interface in list order is taken.
errors::Result<NetworkInterface, InterfaceError> find_multicast_interface(const std::optional<std::string>& name) {
    auto interfaces = list_network_interfaces();
    if (name) {
        for (auto& interface : interfaces) {
            if (interface.name != *name) {
                continue;
            }
            // Checked before the up state, so an interface that fails both tests is reported as
            // NotMulticast.
            if (!interface.multicast) {
                return std::unexpected(InterfaceError(interface_error_variants::NotMulticast{*name}));
            }
            if (!interface.up) {
                return std::unexpected(InterfaceError(interface_error_variants::IsDown{*name}));
            }
            return std::move(interface);
        }
        // The error carries the names that do exist, so a mistyped setting can be told from a
        // missing device.
        std::vector<std::string> names;
        for (const auto& interface : interfaces) {
            names.push_back(interface.name);
        }
        return std::unexpected(InterfaceError(interface_error_variants::Unknown{*name, std::move(names)}));
    }
    for (auto& interface : interfaces) {
        // Loopback and address-less interfaces are passed over only in this automatic choice; a
        // named interface is not tested for either.
        if (interface.up && interface.multicast && !interface.loopback && !interface.addresses.empty()) {
            return std::move(interface);
        }
    }
    return std::unexpected(InterfaceError(interface_error_variants::NotFound{}));
}

errors::Result<UdpSocket, UdpConfigError> udp_socket_join(const config::SocketConfig& config) {
    auto interface = find_multicast_interface(config.interface);
    if (!interface) {
        return std::unexpected(interface_error(std::move(interface.error())));
    }
    const auto& group = config.group;
    const bool v6 = group.is_v6();
    std::optional<connection::IpAddress> v4_address;
    // Settled before a socket exists: an IPv4 group needs an IPv4 address to name the interface in
    // join_group.
    if (!v6) {
        v4_address = first_v4(*interface);
        if (!v4_address) {
            return std::unexpected(
                interface_error(InterfaceError(interface_error_variants::V4GroupV6Interface{interface->name})));
        }
    }
    const int family = v6 ? AF_INET6 : AF_INET;
    Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (fd.get() < 0 || !apply_options(fd.get(), config, v6)) {
        // errno is read while the return value is built, before the destructor of fd runs and its
        // close could overwrite it.
        return std::unexpected(os_error(errno));
    }
    sockaddr_storage storage{};
    const socklen_t length = to_sockaddr(group, storage);
    // Bound to the group's address and not to the wildcard, so on Linux datagrams sent to other
    // addresses on this port are not delivered here.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        return std::unexpected(os_error(errno));
    }
    // A unicast address is logged as an error but does not fail the call: the caller gets a bound
    // socket without any membership.
    if (!is_multicast(group)) {
        TYRN_LOG_ERROR(socket_target, "{} is not multicast! check config udp->socket->group", group.to_string());
    } else {
        if (!join_group(fd.get(), group, *interface, v4_address)) {
            return std::unexpected(os_error(errno));
        }
        if (v6) {
            TYRN_LOG_INFO(socket_target, "joined cluster multicast group {} on network interface#{}", group.to_string(),
                          interface->index);
        } else {
            TYRN_LOG_INFO(socket_target, "joined cluster multicast group {} on network interface {}", group.to_string(),
                          v4_address->to_string());
        }
    }
    // From here the UdpSocket owns the descriptor; without the release, fd would close it on
    // return.
    return UdpSocket(fd.release(), family);
}

errors::Result<void, UdpConfigError> udp_socket_leave(const config::SocketConfig& config, const UdpSocket& socket) {
    // Mirrors the join, which takes no membership for such an address, so there is nothing to
    // drop.
    if (!is_multicast(config.group)) {
        return {};
    }
    // The join does not record its interface, so it is looked up again. A named interface that has
    // gone down since then makes the leave fail before the kernel is asked.
    auto interface = find_multicast_interface(config.interface);
    if (!interface) {
        return std::unexpected(interface_error(std::move(interface.error())));
    }
    const auto local = socket.local_address();
    if (!local) {
        return std::unexpected(os_error(errno));
    }
    bool dropped = false;
    if (local->is_v6()) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr = in6_addr_of(*local);
        request.ipv6mr_interface = interface->index;
        dropped = set_option(socket.fd(), IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, request);
    } else {
        const auto v4_address = first_v4(*interface);
        if (!v4_address) {
            return std::unexpected(
                interface_error(InterfaceError(interface_error_variants::V4GroupV6Interface{interface->name})));
        }
        ip_mreq request{};
        std::memcpy(&request.imr_multiaddr, local->octets().data(), 4);
        request.imr_interface = in_addr_of(*v4_address);
        dropped = set_option(socket.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, request);
    }
    if (!dropped) {
        return std::unexpected(os_error(errno));
    }
    TYRN_LOG_INFO(config_target, "leaved multicast group {}", config.group.to_string());
    return {};
}

// Sends count headers beginning at index start and returns how many the kernel took. That can be
// fewer than count, so the caller has to go on from start plus the result.
errors::Result<std::size_t, errors::IoError> udp_send_batch(UdpSocket& socket, mmsghdr* headers, std::size_t start,
                                                            std::size_t count) {
    if (!socket.write_ready()) {
        return std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::WouldBlock));
    }
    const int sent = socket.sys_calls().sendmmsg(socket.fd(), headers + start, static_cast<unsigned>(count), 0);
    if (sent >= 0) {
        return static_cast<std::size_t>(sent);
    }
    // errno is saved at once, before another call can change it.
    const int code = errno;
    // Only a full socket lowers the flag. After other errors it stays up, and the next call goes
    // to the kernel again.
    if (code == EAGAIN || code == EWOULDBLOCK) {
        socket.clear_write_ready();
    }
    return std::unexpected(errors::IoError::from_os(code));
}

errors::Result<std::size_t, errors::IoError> udp_recv_batch(UdpSocket& socket, mmsghdr* headers, std::size_t start,
                                                            std::size_t end) {
    if (!socket.read_ready()) {
        return std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::WouldBlock));
    }
    // start must not exceed end, since the unsigned difference would wrap. With start 4 and end 10
    // at most 6 headers are offered, fewer if the batch limit is lower.
    const auto count = std::min(end - start, max_batch_datagrams);
    // MSG_TRUNC: the kernel reports a datagram longer than its slot with its true length.
    const int received = socket.sys_calls().recvmmsg(socket.fd(), headers + start, static_cast<unsigned>(count),
                                                     MSG_TRUNC);
    if (received >= 0) {
        return static_cast<std::size_t>(received);
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) {
        socket.clear_read_ready();
    }
    return std::unexpected(errors::IoError::from_os(code));
}

// Returns the length of the structure it filled, which bind needs because the storage is larger
// than either family's form.
socklen_t to_sockaddr(const connection::IpSocketAddress& address, sockaddr_storage& storage) noexcept {
    storage = {};
    if (address.is_v6()) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port());
        v6.sin6_flowinfo = htonl(address.flowinfo());
        // The scope id is an interface index in host order, so unlike port and flow info it is not
        // swapped.
        v6.sin6_scope_id = address.scope_id();
        std::memcpy(&v6.sin6_addr, address.octets().data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port());
    std::memcpy(&v4.sin_addr, address.octets().data(), 4);
    return sizeof(sockaddr_in);
}

// The inverse of to_sockaddr; a family other than the two IP ones gives an empty result.
std::optional<connection::IpSocketAddress> from_sockaddr(const sockaddr_storage& storage) noexcept {
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &v4.sin_addr, 4);
        return connection::IpSocketAddress::v4(octets, ntohs(v4.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::array<std::uint8_t, 16> octets{};
        std::memcpy(octets.data(), &v6.sin6_addr, 16);
        return connection::IpSocketAddress::v6(octets, ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo), v6.sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace kolda::udp
