// Enumerating the network interfaces with getifaddrs.
#include "kolda/udp/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kolda::udp {

namespace {

// Lists the machine's network interfaces, each with its flags, index and IP addresses. The system
// hands out one entry per address, so an interface with two addresses appears twice; entries are
// merged by name, and the first one sets the flags and index. Addresses that are neither IPv4 nor
// IPv6, or are null, are left out, but their interface is still listed.
std::optional<connection::IpAddress> address_of(const sockaddr* address) {
    if (address == nullptr) {
        return std::nullopt;
    }
    if (address->sa_family == AF_INET) {
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return connection::IpAddress::v4(octets);
    }
    if (address->sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> octets{};
        std::memcpy(octets.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return connection::IpAddress::v6(octets);
    }
    return std::nullopt;
}

}  // namespace

std::vector<NetworkInterface> list_network_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        // A failed query gives an empty list, which the caller cannot tell from a machine without
        // interfaces.
        return {};
    }
    std::vector<NetworkInterface> interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&](const NetworkInterface& known) { return known.name == entry->ifa_name; });
        if (found == interfaces.end()) {
            NetworkInterface added;
            added.name = entry->ifa_name;
            added.index = ::if_nametoindex(entry->ifa_name);
            added.up = (entry->ifa_flags & IFF_UP) != 0;
            added.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            added.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
            interfaces.push_back(std::move(added));
            // The push may have moved the vector's storage, so the iterator is taken anew before
            // it is used below.
            found = std::prev(interfaces.end());
        }
        if (auto address = address_of(entry->ifa_addr)) {
            found->addresses.push_back(*address);
        }
    }
    ::freeifaddrs(list);
    return interfaces;
}

}  // namespace kolda::udp
