#pragma once
// IP addresses and IP socket addresses in their standard text forms:
// "1.2.3.4", "::1"; "127.0.0.1:1512", "[::1]:1512", "[fe80::1%2]:5432".
// Host names are not addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config_reader {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    static std::optional<IpAddress> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

struct IpSocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // IPv6 only
    std::uint32_t scope_id = 0;  // IPv6 only

    static IpSocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
    // An IPv4 address with its port, or an IPv6 address in square brackets
    // (with an optional numeric scope id after "%") with its port.
    static std::optional<IpSocketAddress> parse(std::string_view text);
    // "10.0.0.5:5432", "[::1]:5432", "[fe80::1%2]:5432".
    std::string to_string() const;
    bool operator==(const IpSocketAddress&) const = default;
};

}  // namespace config_reader
