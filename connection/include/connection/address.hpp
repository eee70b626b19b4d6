#pragma once
// Names of the two ends of a byte stream: an IP socket address or a
// Unix-domain socket address. Plain values, free of any I/O library, so that
// statistics and the control protocol can carry them.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "errors/error.hpp"

namespace connection {

// An IPv4 or IPv6 address without a port.
class IpAddress {
public:
    static IpAddress v4(std::array<std::uint8_t, 4> octets);
    static IpAddress v6(std::array<std::uint8_t, 16> octets);
    // "10.0.0.5" or "::1": an IPv4 address in dotted decimal (no leading
    // zeros) or an IPv6 address, without brackets, scope id or blanks.
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const noexcept { return !is_v6_; }
    bool is_v6() const noexcept { return is_v6_; }
    // 4 bytes for IPv4, 16 for IPv6.
    std::span<const std::uint8_t> octets() const noexcept {
        return {octets_.data(), is_v6_ ? std::size_t{16} : std::size_t{4}};
    }

    // 10.0.0.5, ::1.
    std::string to_string() const;

    // IPv4 before IPv6, then address bytes.
    friend std::strong_ordering operator<=>(const IpAddress&, const IpAddress&) = default;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    bool is_v6_ = false;
    std::array<std::uint8_t, 16> octets_{};
};

// An IPv4 or IPv6 socket address.
class IpSocketAddress {
public:
    static IpSocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
    static IpSocketAddress v6(std::array<std::uint8_t, 16> octets, std::uint16_t port, std::uint32_t flowinfo = 0,
                              std::uint32_t scope_id = 0);
    // "127.0.0.1:5432" or "[::1]:5432" (optionally "[fe80::1%2]:5432"): the
    // address as IpAddress::parse takes it, IPv6 in brackets with an optional
    // decimal scope id after "%", then ":" and the port in decimal digits
    // (leading zeros allowed, no sign, at most 65535). Host names are not
    // addresses.
    static std::optional<IpSocketAddress> parse(std::string_view text);

    bool is_v4() const noexcept { return !is_v6_; }
    bool is_v6() const noexcept { return is_v6_; }
    // 4 bytes for IPv4, 16 for IPv6.
    std::span<const std::uint8_t> octets() const noexcept {
        return {octets_.data(), is_v6_ ? std::size_t{16} : std::size_t{4}};
    }
    IpAddress ip() const;
    std::uint16_t port() const noexcept { return port_; }
    std::uint32_t flowinfo() const noexcept { return flowinfo_; }
    std::uint32_t scope_id() const noexcept { return scope_id_; }

    // 127.0.0.1:5432, [::1]:5432, [fe80::1%2]:5432.
    std::string to_string() const;

    // IPv4 before IPv6, then address bytes, port, flow information, scope id.
    friend std::strong_ordering operator<=>(const IpSocketAddress&, const IpSocketAddress&) = default;
    friend bool operator==(const IpSocketAddress&, const IpSocketAddress&) = default;

private:
    bool is_v6_ = false;
    std::array<std::uint8_t, 16> octets_{};
    std::uint16_t port_ = 0;
    std::uint32_t flowinfo_ = 0;
    std::uint32_t scope_id_ = 0;
};

// A Unix path does not fit the socket address.
class TooLong final : public errors::Error {
public:
    TooLong(std::size_t provided, std::size_t expected, std::string path)
        : provided(provided), expected(expected), path(std::move(path)) {}

    std::string message() const override;

    std::size_t provided;
    std::size_t expected;
    std::string path;
};

// A Unix-domain socket address as the system holds it: the used length
// (2 for the family plus the path length) and a zero-filled path area.
// An address without a path is the unnamed address.
class UnixAddress {
public:
    static constexpr std::uint16_t family = 1;
    static constexpr std::size_t path_area_size = 108;
    static constexpr std::size_t max_path_length = path_area_size - 1;

    // The unnamed address.
    UnixAddress() = default;

    std::uint32_t length() const noexcept { return length_; }
    std::optional<std::string_view> path() const noexcept;
    bool is_unnamed() const noexcept { return length_ <= 2; }
    const std::array<char, path_area_size>& path_area() const noexcept { return path_area_; }

    // Unnamed addresses first and equal; named ones by path components.
    friend std::strong_ordering operator<=>(const UnixAddress& a, const UnixAddress& b);
    friend bool operator==(const UnixAddress& a, const UnixAddress& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }

private:
    friend errors::Result<UnixAddress, TooLong> uds_address_from_path(std::optional<std::string_view> path);

    std::uint32_t length_ = 2;
    std::array<char, path_area_size> path_area_{};
};

// No path gives the unnamed address; a path of more than 107 bytes fails.
errors::Result<UnixAddress, TooLong> uds_address_from_path(std::optional<std::string_view> path);

// The path bytes, or nothing for the unnamed address.
inline std::optional<std::string_view> uds_pathname(const UnixAddress& address) { return address.path(); }

// A Unix-socket path as logs and replies show it: a name in the abstract
// namespace (a path that begins with a zero byte) as "@" and the name; invalid
// UTF-8 as U+FFFD.
std::string unix_path_text(std::string_view path);

// The address of one end of a stream. Variant index 0 is TCP, 1 is Unix.
class ConnectionAddress {
public:
    ConnectionAddress(IpSocketAddress tcp) : value_(tcp) {}                // NOLINT: implicit on purpose
    ConnectionAddress(UnixAddress unix_address) : value_(unix_address) {}  // NOLINT: implicit on purpose

    std::size_t index() const noexcept { return value_.index(); }
    const IpSocketAddress* as_tcp() const noexcept { return std::get_if<IpSocketAddress>(&value_); }
    const UnixAddress* as_unix() const noexcept { return std::get_if<UnixAddress>(&value_); }

    // The socket address, the path (invalid UTF-8 replaced by U+FFFD) or "[unnamed]".
    std::string to_string() const;
    // As to_string(), but a path is quoted and escaped.
    std::string debug_string() const;

    // Every TCP address before every Unix address.
    friend std::strong_ordering operator<=>(const ConnectionAddress&, const ConnectionAddress&) = default;
    friend bool operator==(const ConnectionAddress&, const ConnectionAddress&) = default;

private:
    std::variant<IpSocketAddress, UnixAddress> value_;
};

}  // namespace connection

// "{}" shows the display form, "{:?}" the debug form.
template <>
struct fmt::formatter<connection::ConnectionAddress> {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') {
            throw fmt::format_error("invalid format for ConnectionAddress");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const connection::ConnectionAddress& address, FormatContext& ctx) const {
        const std::string text = debug ? address.debug_string() : address.to_string();
        return fmt::format_to(ctx.out(), "{}", text);
    }
};

template <>
struct fmt::formatter<connection::IpAddress> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const connection::IpAddress& address, FormatContext& ctx) const {
        const std::string text = address.to_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<connection::IpSocketAddress> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const connection::IpSocketAddress& address, FormatContext& ctx) const {
        const std::string text = address.to_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
