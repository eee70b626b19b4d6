#pragma once
// A database server's address as the pool keeps it: a fixed socket address,
// a host name with a port (looked up when the server starts) or the path of
// a Unix-domain socket. It is the key by which the pool knows a server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "connection/address.hpp"

namespace servers_pool::server {

struct TcpFixed {
    connection::IpSocketAddress address;
};

struct Tcp {
    std::string host;  // taken as written, possibly empty
    std::uint16_t port = 0;
};

struct Unix {
    std::string path;  // bytes, not required to be UTF-8
};

class Address {
public:
    using Variant = std::variant<TcpFixed, Tcp, Unix>;  // the index is the variant's tag

    // An empty `Tcp` address, for records that are filled in afterwards.
    Address() : value_(Tcp{}) {}
    Address(TcpFixed value) : value_(std::move(value)) {}  // NOLINT: implicit, as a variant's alternative
    Address(Tcp value) : value_(std::move(value)) {}       // NOLINT
    Address(Unix value) : value_(std::move(value)) {}      // NOLINT

    static Address tcp(std::string host, std::uint16_t port) { return Tcp{std::move(host), port}; }
    static Address unix_socket(std::string path) { return Unix{std::move(path)}; }

    const Variant& value() const noexcept { return value_; }
    std::size_t index() const noexcept { return value_.index(); }

    // Same variant and contents; `Unix` paths compare by components, so
    // "/run/db//s" equals "/run/db/s/"; ".." is compared, never resolved.
    bool operator==(const Address& other) const;

    // 10.0.0.5:5432, [::1]:5432, db1:5432, /run/db/s (invalid UTF-8 shown as U+FFFD).
    std::string to_string() const;
    // TcpFixed(10.0.0.5:5432), Tcp { host: "db1", port: 5432 }, Unix("/run/db/s").
    std::string debug_text() const;

    std::size_t hash() const;

private:
    Variant value_;
};

}  // namespace servers_pool::server

template <>
struct std::hash<servers_pool::server::Address> {
    std::size_t operator()(const servers_pool::server::Address& address) const { return address.hash(); }
};

template <>
struct fmt::formatter<servers_pool::server::Address> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const servers_pool::server::Address& address, FormatContext& ctx) const {
        const std::string text = address.to_string();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
