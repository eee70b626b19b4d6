#pragma once
// Turning a server `Address` into the endpoint a connection attempt connects
// to. A `Tcp` host is looked up each time (in a blocking section, never on a
// worker thread); `TcpFixed` and `Unix` complete at once.
//
//   auto endpoint = co_await resolve_server_address(address);
//   // ConnectionAddress, or AddressResolutionError: "Unable to resolve address db1:5432"
//
// No time limit of its own: the caller bounds it (host_resolution_timeout).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::server {

namespace resolution_error_variants {
struct InvalidUnixAddress {
    connection::TooLong source;
};
struct ResolveFailed {
    std::string address;  // host:port as looked up
    errors::IoError source;
};
struct NoAddresses {
    std::string address;
};
enum class Kind { InvalidUnixAddress, ResolveFailed, NoAddresses };
}  // namespace resolution_error_variants

class AddressResolutionError final
    : public errors::VariantError<resolution_error_variants::Kind, resolution_error_variants::InvalidUnixAddress,
                                  resolution_error_variants::ResolveFailed, resolution_error_variants::NoAddresses> {
public:
    using InvalidUnixAddress = resolution_error_variants::InvalidUnixAddress;
    using ResolveFailed = resolution_error_variants::ResolveFailed;
    using NoAddresses = resolution_error_variants::NoAddresses;
    using VariantError::VariantError;
    std::string message() const override;
};

boost::asio::awaitable<errors::Result<connection::ConnectionAddress, AddressResolutionError>> resolve_server_address(
    const Address& address);

// The socket address of a `TcpFixed` address in the connection package's type.
connection::IpSocketAddress fixed_socket_address(const TcpFixed& address);

// The name TLS checks the server under: the host, the IP address alone (an
// IPv6 one without brackets) or the socket path.
std::string tls_server_name(const Address& address);

}  // namespace servers_pool::server
