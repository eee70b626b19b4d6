#pragma once
// Between `ConnectionAddress` parts and asio endpoints.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "connection/address.hpp"

namespace connection {

IpSocketAddress ip_socket_address_from(const boost::asio::ip::tcp::endpoint& endpoint);
boost::asio::ip::tcp::endpoint tcp_endpoint_of(const IpSocketAddress& address);

// The address a Unix socket reports for itself or its peer: no path or an
// abstract name gives the unnamed address; a path of more than 107 bytes fails.
errors::Result<UnixAddress, TooLong> unix_address_from(const boost::asio::local::stream_protocol::endpoint& endpoint);
// The endpoint of a named address; a path that begins with a zero byte names
// the abstract socket that follows it.
boost::asio::local::stream_protocol::endpoint unix_endpoint_of(const UnixAddress& address);

}  // namespace connection
