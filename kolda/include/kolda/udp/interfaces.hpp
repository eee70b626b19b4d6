#pragma once
// The machine's network interfaces as the multicast sockets look at them:
// name, index, flags and IP addresses, in the order the kernel lists them.

#include <string>
#include <vector>

#include "connection/address.hpp"

namespace kolda::udp {

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool loopback = false;
    bool multicast = false;
    // IPv4 and IPv6 addresses in the order the kernel reports them.
    std::vector<connection::IpAddress> addresses;
};

// A fresh enumeration (getifaddrs): interfaces in the kernel's order, which
// lists every link before its addresses; empty when the call fails.
std::vector<NetworkInterface> list_network_interfaces();

}  // namespace kolda::udp
