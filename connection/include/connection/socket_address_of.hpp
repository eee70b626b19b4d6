#pragma once
// An IP address with a port as a socket address: for IPv6 with flow
// information and scope 0, as a cluster member's database and API
// addresses are made.

#include <cstdint>

#include "connection/address.hpp"

namespace connection {

IpSocketAddress socket_address_of(const IpAddress& ip, std::uint16_t port);

}  // namespace connection
