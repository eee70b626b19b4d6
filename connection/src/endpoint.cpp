/*
 * Converts between the system's address types and asio endpoints, in both directions. IPv6 needs
 * care, because asio's interface carries the scope id but not flowinfo, which is read and written
 * in the raw sockaddr_in6 instead.
 */
#include "connection/endpoint.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace connection {

IpSocketAddress ip_socket_address_from(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto ip = endpoint.address();
    if (ip.is_v4()) {
        return IpSocketAddress::v4(ip.to_v4().to_bytes(), endpoint.port());
    }
    sockaddr_in6 raw{};
    // The copy is limited to the smaller of the two sizes, so it reads nothing past the endpoint's
    // own address.
    std::memcpy(&raw, endpoint.data(), std::min<std::size_t>(sizeof raw, endpoint.size()));
    // The raw structure holds flowinfo in network byte order and the scope id in host order, so
    // only the former is swapped.
    return IpSocketAddress::v6(ip.to_v6().to_bytes(), endpoint.port(), ntohl(raw.sin6_flowinfo), raw.sin6_scope_id);
}

boost::asio::ip::tcp::endpoint tcp_endpoint_of(const IpSocketAddress& address) {
    if (address.is_v4()) {
        std::array<unsigned char, 4> bytes{};
        std::copy_n(address.octets().begin(), 4, bytes.begin());
        return {boost::asio::ip::address_v4(bytes), address.port()};
    }
    std::array<unsigned char, 16> bytes{};
    std::copy_n(address.octets().begin(), 16, bytes.begin());
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v6(bytes, address.scope_id()), address.port());
    // This writes into the endpoint's own storage, so it must follow the construction that fills
    // in the rest.
    auto* raw = reinterpret_cast<sockaddr_in6*>(endpoint.data());
    raw->sin6_flowinfo = htonl(address.flowinfo());
    return endpoint;
}

errors::Result<UnixAddress, TooLong> unix_address_from(const boost::asio::local::stream_protocol::endpoint& endpoint) {
    const std::string path = endpoint.path();
    // An abstract name is reduced to the unnamed address here, as in unix_socket_path.
    if (path.empty() || path.front() == '\0') {
        return UnixAddress();
    }
    // The system may report the path followed by zero bytes.
    return uds_address_from_path(std::string_view(path).substr(0, path.find('\0')));
}

boost::asio::local::stream_protocol::endpoint unix_endpoint_of(const UnixAddress& address) {
    const auto path = address.path();
    return boost::asio::local::stream_protocol::endpoint(std::string(path.value_or(std::string_view())));
}

}  // namespace connection
