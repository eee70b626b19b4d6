/*
 * Converts IP addresses and address-port pairs between text and their in-memory form. A socket
 * address is split at its last colon, brackets then decide whether the host is read as IPv6 or
 * IPv4, and the system's inet_pton judges the address itself. Parsing reports failure as an empty
 * optional with no reason attached. The `v6` flag set during parsing later selects how the shared
 * byte array is printed.
 */
#include "config_reader/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace config_reader {

namespace {

// The digit limit alone does not bound the value: "65536" passes a limit of 5 for a 16-bit type,
// and from_chars then rejects it as out of range. Leading zeros count towards the limit, so
// "00080" gives 80.
template <typename N>
std::optional<N> decimal(std::string_view text, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    N value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<IpAddress> parse_v4(std::string_view text) {
    if (text.size() >= INET_ADDRSTRLEN) {
        return std::nullopt;
    }
    // inet_pton needs a null-terminated string, which a string_view does not promise.
    const std::string copy(text);
    IpAddress ip;
    if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) != 1) {
        return std::nullopt;
    }
    return ip;
}

std::optional<IpAddress> parse_v6(std::string_view text) {
    if (text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    const std::string copy(text);
    IpAddress ip;
    ip.v6 = true;
    if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1) {
        return std::nullopt;
    }
    return ip;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (auto v4 = parse_v4(text)) {
        return v4;
    }
    return parse_v6(text);
}

std::string IpAddress::to_string() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

IpSocketAddress IpSocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                    std::uint16_t port) {
    IpSocketAddress address;
    address.ip.bytes[0] = a;
    address.ip.bytes[1] = b;
    address.ip.bytes[2] = c;
    address.ip.bytes[3] = d;
    address.port = port;
    return address;
}

std::optional<IpSocketAddress> IpSocketAddress::parse(std::string_view text) {
    // An IPv6 host has colons of its own, so only the last one can precede the port: "[::1]:80"
    // splits at index 5. For "[::1]" the port text becomes "1]" and fails the digit check.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = decimal<std::uint16_t>(text.substr(colon + 1), 5);
    if (!port) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    IpSocketAddress address;
    address.port = *port;
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) {
            return std::nullopt;
        }
        // Both brackets have matched here, so the host has at least two characters and the
        // subtraction cannot wrap. "[]" leaves an empty host, which parse_v6 rejects.
        host = host.substr(1, host.size() - 2);
        if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
            // Scopes must be numeric, as in "[fe80::1%3]:80"; an interface name such as "%eth0"
            // fails the whole parse.
            const auto scope = decimal<std::uint32_t>(host.substr(percent + 1), 10);
            if (!scope) {
                return std::nullopt;
            }
            address.scope_id = *scope;
            host = host.substr(0, percent);
        }
        auto ip = parse_v6(host);
        if (!ip) {
            return std::nullopt;
        }
        address.ip = *ip;
        return address;
    }
    auto ip = parse_v4(host);
    if (!ip) {
        return std::nullopt;
    }
    address.ip = *ip;
    return address;
}

std::string IpSocketAddress::to_string() const {
    if (!ip.v6) {
        return fmt::format("{}:{}", ip.to_string(), port);
    }
    // Zero means no scope, so "[::1%0]:80" is printed back as "[::1]:80".
    if (scope_id != 0) {
        return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
    }
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace config_reader
