/*
 * Turns IP addresses, IP socket addresses and Unix socket paths from text into values and back,
 * and orders Unix addresses. Every parser takes its whole input or gives nothing: numbers go
 * through parse_number and address octets through octets_of, so both kinds of IP address follow
 * the same rules. Unix addresses are built in uds_address_from_path, which sets the length that
 * path() later undoes. Ordering does not compare raw paths but the parts that components() splits
 * them into. The text functions at the end only read these values.
 */
#include "connection/address.hpp"
#include "connection/socket_address_of.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "errors/text.hpp"
#include "text.hpp"

namespace connection {

namespace {

// The whole text must be decimal digits: from_chars takes no sign or leading space for an unsigned
// type, and the end check refuses trailing characters. With max 0xFFFF, "8080" gives 8080, while
// "", "+80", "80x" and "65536" give nothing.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// One component of a path, ordered as paths compare: the root first, then
// ".", then "..", then names by their bytes.
struct Component {
    // The order of the enumerators is the sort order, because the defaulted comparison looks at
    // kind before name.
    enum class Kind { Root, Current, Parent, Name } kind;
    std::string_view name;

    friend std::strong_ordering operator<=>(const Component&, const Component&) = default;
};

// Repeated and trailing separators and inner "." components do not count.
std::vector<Component> components(std::string_view path) {
    // The views in the result point into `path`, so its storage must outlive them. For example
    // "/a//./b/" gives root, "a", "b", and "./a" gives ".", "a".
    std::vector<Component> result;
    bool first = true;
    if (path.starts_with('/')) {
        result.push_back({Component::Kind::Root, {}});
        first = false;
    }
    std::size_t start = 0;
    // A start equal to the size is still a valid, empty last part, which adds nothing; the step
    // past it then ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == ".") {
            if (first) {
                result.push_back({Component::Kind::Current, {}});
            }
        } else if (part == "..") {
            // A ".." is kept, not resolved against the name before it: "a/../b" and "b" stay
            // different.
            result.push_back({Component::Kind::Parent, {}});
        } else if (!part.empty()) {
            result.push_back({Component::Kind::Name, part});
        }
        first = false;
        start = end + 1;
    }
    return result;
}

// The system's parser reads up to a NUL: a text holding one is no address.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> octets_of(int family, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // A string_view need not end in a NUL, which inet_pton relies on, hence the copy.
    const std::string zero_terminated(text);
    std::array<std::uint8_t, N> octets{};
    // Only 1 means success; malformed text gives 0 and an unsupported family -1.
    if (inet_pton(family, zero_terminated.c_str(), octets.data()) != 1) {
        return std::nullopt;
    }
    return octets;
}

std::optional<std::array<std::uint8_t, 4>> v4_octets_of(std::string_view text) { return octets_of<4>(AF_INET, text); }

std::optional<std::array<std::uint8_t, 16>> v6_octets_of(std::string_view text) {
    return octets_of<16>(AF_INET6, text);
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    IpAddress address;
    // An IPv4 address takes the first four of the sixteen octets, which is where inet_ntop reads
    // it in to_string.
    std::copy(octets.begin(), octets.end(), address.octets_.begin());
    return address;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
    IpAddress address;
    address.is_v6_ = true;
    address.octets_ = octets;
    return address;
}

// The order of the two attempts does not affect the result, since IPv6 text needs a colon and IPv4
// text cannot hold one. Brackets and ports are not accepted here.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (auto octets = v4_octets_of(text)) {
        return v4(*octets);
    }
    if (auto octets = v6_octets_of(text)) {
        return v6(*octets);
    }
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    // The IPv6 text length, closing NUL included, is also enough for any IPv4 address.
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v6_ ? AF_INET6 : AF_INET, octets_.data(), host, sizeof host);
    return host;
}

IpSocketAddress IpSocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    IpSocketAddress address;
    std::copy(octets.begin(), octets.end(), address.octets_.begin());
    address.port_ = port;
    return address;
}

IpSocketAddress IpSocketAddress::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port, std::uint32_t flowinfo,
                                    std::uint32_t scope_id) {
    IpSocketAddress address;
    address.is_v6_ = true;
    address.octets_ = octets;
    address.port_ = port;
    address.flowinfo_ = flowinfo;
    address.scope_id_ = scope_id;
    return address;
}

// The last colon separates the port, so an IPv6 host must be in brackets. "[fe80::1%2]:80" splits
// into port 80 and host "[fe80::1%2]", then scope 2 and address fe80::1. An unbracketed "::1:80"
// leaves the host "::1", which is tried as IPv4 only and refused.
std::optional<IpSocketAddress> IpSocketAddress::parse(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_number(text.substr(colon + 1), 0xFFFF);
    if (!port) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) {
        // Matching both brackets takes at least two characters, so the subtraction cannot wrap
        // around.
        host = host.substr(1, host.size() - 2);
        std::uint32_t scope_id = 0;
        if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
            // The scope has to be a number: an interface name as in "%eth0", or nothing after the
            // percent sign, fails the whole parse.
            const auto scope = parse_number(host.substr(percent + 1), 0xFFFFFFFF);
            if (!scope) {
                return std::nullopt;
            }
            scope_id = *scope;
            host = host.substr(0, percent);
        }
        const auto octets = v6_octets_of(host);
        if (!octets) {
            return std::nullopt;
        }
        // The text form has no place for flowinfo, so it is 0. The cast loses nothing, as
        // parse_number has capped the port at 0xFFFF.
        return v6(*octets, static_cast<std::uint16_t>(*port), 0, scope_id);
    }
    const auto octets = v4_octets_of(host);
    if (!octets) {
        return std::nullopt;
    }
    return v4(*octets, static_cast<std::uint16_t>(*port));
}

IpSocketAddress socket_address_of(const IpAddress& ip, std::uint16_t port) {
    std::array<std::uint8_t, 16> octets{};
    std::copy(ip.octets().begin(), ip.octets().end(), octets.begin());
    if (ip.is_v6()) {
        return IpSocketAddress::v6(octets, port);
    }
    return IpSocketAddress::v4({octets[0], octets[1], octets[2], octets[3]}, port);
}

// Port, flowinfo and scope id are dropped, so two link-local addresses that differ only in scope
// give the same result.
IpAddress IpSocketAddress::ip() const {
    if (!is_v6_) {
        return IpAddress::v4({octets_[0], octets_[1], octets_[2], octets_[3]});
    }
    return IpAddress::v6(octets_);
}

// Writes the form that parse reads. Flowinfo is left out, so a non-zero one does not survive a
// round trip through text.
std::string IpSocketAddress::to_string() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (!is_v6_) {
        inet_ntop(AF_INET, octets_.data(), host, sizeof host);
        return fmt::format("{}:{}", host, port_);
    }
    inet_ntop(AF_INET6, octets_.data(), host, sizeof host);
    if (scope_id_ != 0) {
        return fmt::format("[{}%{}]:{}", host, scope_id_, port_);
    }
    return fmt::format("[{}]:{}", host, port_);
}

std::string TooLong::message() const { return fmt::format("Address is too long: {} > {}", provided, expected); }

std::optional<std::string_view> UnixAddress::path() const noexcept {
    if (is_unnamed()) {
        return std::nullopt;
    }
    // length_ also counts the two bytes of the address family that precede the path, so a path of
    // 5 bytes has length 7. The view points into this object and must not outlive it.
    return std::string_view(path_area_.data(), length_ - 2);
}

std::strong_ordering operator<=>(const UnixAddress& a, const UnixAddress& b) {
    const auto path_a = a.path();
    const auto path_b = b.path();
    if (!path_a || !path_b) {
        // An unnamed address sorts before one with a path, and two unnamed ones are equal.
        return path_a.has_value() <=> path_b.has_value();
    }
    // Comparing by component makes "/a//b" and "/a/b/" equal. It also puts "a/b" before "a.b",
    // since the name "a" is a prefix of "a.b", although '.' is the smaller byte.
    const auto components_a = components(*path_a);
    const auto components_b = components(*path_b);
    return std::lexicographical_compare_three_way(components_a.begin(), components_a.end(), components_b.begin(),
                                                  components_b.end());
}

errors::Result<UnixAddress, TooLong> uds_address_from_path(std::optional<std::string_view> path) {
    UnixAddress address;
    if (!path) {
        return address;
    }
    // This bound keeps the copy below inside path_area_. The error carries the refused path along
    // with both sizes.
    if (path->size() > UnixAddress::max_path_length) {
        return std::unexpected(TooLong(path->size(), UnixAddress::max_path_length, std::string(*path)));
    }
    std::memcpy(address.path_area_.data(), path->data(), path->size());
    address.length_ = static_cast<std::uint32_t>(path->size() + 2);
    return address;
}

std::string unix_path_text(std::string_view path) {
    // A leading NUL marks a name in Linux's abstract namespace, shown by convention with "@": a
    // NUL followed by "bus" becomes "@bus".
    if (path.starts_with('\0')) {
        return "@" + errors::lossy_utf8(path.substr(1));
    }
    return errors::lossy_utf8(path);
}

std::string ConnectionAddress::to_string() const {
    if (const auto* tcp = as_tcp()) {
        return tcp->to_string();
    }
    // An address that is not TCP is taken to be a Unix one, so the pointer is dereferenced without
    // a check.
    const auto path = as_unix()->path();
    return path ? unix_path_text(*path) : std::string("[unnamed]");
}

std::string ConnectionAddress::debug_string() const {
    if (const auto* tcp = as_tcp()) {
        return tcp->to_string();
    }
    const auto path = as_unix()->path();
    // Unlike to_string, the path is quoted here and a leading NUL is not turned into "@".
    return path ? text::debug_quoted(*path) : std::string("[unnamed]");
}

}  // namespace connection
