// Server address resolution: fixed addresses at once, host names through the
// system resolver in a blocking section.
#include "servers_pool/server/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "connection/endpoint.hpp"
#include "errors/text.hpp"
#include "runtime/blocking.hpp"

namespace servers_pool::server {

namespace {

// At most one member is set. With both empty, the resolver succeeded but gave no usable entry,
// which resolve_server_address reports as NoAddresses.
struct Lookup {
    std::optional<connection::IpSocketAddress> first;
    std::optional<errors::IoError> error;
};

// Has to run straight after the failed getaddrinfo call: for EAI_SYSTEM the real cause is in
// errno, which a later library call may overwrite.
errors::IoError lookup_error(int code) {
    if (code == EAI_SYSTEM) {
        return errors::IoError::from_os(errno);
    }
    return errors::IoError::custom(errors::IoError::Kind::Other, gai_strerror(code));
}

// getaddrinfo semantics: a literal is taken as it is, a name is resolved; the
// first address in the resolver's order wins.
Lookup look_up(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (code != 0) {
        return Lookup{std::nullopt, lookup_error(code)};
    }
    // Frees the whole list on each way out, including the return inside the loop. It is set up
    // after the error check because a failed call yields no list to free.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        boost::asio::ip::tcp::endpoint endpoint;
        // An entry too large for the endpoint's storage cannot be copied, so the next one is
        // tried.
        if (entry->ai_addrlen > endpoint.capacity()) {
            continue;
        }
        // The raw socket address already carries the port, since getaddrinfo filled it in from the
        // service string. The resize then tells the endpoint how many bytes count.
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        return Lookup{connection::ip_socket_address_from(endpoint), std::nullopt};
    }
    return Lookup{};
}

}  // namespace

std::string AddressResolutionError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const InvalidUnixAddress&) { return std::string("Invalid unix domain socket server address"); },
            [](const ResolveFailed& e) { return fmt::format("Unable to resolve address {}", e.address); },
            [](const NoAddresses& e) { return fmt::format("Unable to find any addresses for the host {}", e.address); },
        },
        variant());
}

connection::IpSocketAddress fixed_socket_address(const TcpFixed& address) { return address.address; }

std::string tls_server_name(const Address& address) {
    if (const auto* tcp = std::get_if<Tcp>(&address.value())) {
        return tcp->host;
    }
    if (const auto* fixed = std::get_if<TcpFixed>(&address.value())) {
        const auto endpoint = connection::tcp_endpoint_of(fixed_socket_address(*fixed));
        auto ip = endpoint.address();
        if (ip.is_v6()) {
            auto v6 = ip.to_v6();
            // The zone has meaning on this machine only. With it cleared, [fe80::1%3]:5432 gives
            // the name "fe80::1".
            v6.scope_id(0);
            return v6.to_string();
        }
        return ip.to_string();
    }
    return errors::lossy_utf8(std::get<Unix>(address.value()).path);
}

// The address is taken by reference, so it must live until the coroutine has run up to its
// co_await. After that, only the coroutine's own copies are used.
boost::asio::awaitable<errors::Result<connection::ConnectionAddress, AddressResolutionError>> resolve_server_address(
    const Address& address) {
    if (const auto* fixed = std::get_if<TcpFixed>(&address.value())) {
        co_return connection::ConnectionAddress(fixed_socket_address(*fixed));
    }
    if (const auto* unix_socket = std::get_if<Unix>(&address.value())) {
        auto path = connection::uds_address_from_path(unix_socket->path);
        if (!path) {
            co_return std::unexpected(AddressResolutionError::InvalidUnixAddress{std::move(path.error())});
        }
        co_return connection::ConnectionAddress(*path);
    }
    const auto& tcp = std::get<Tcp>(address.value());
    std::string text = fmt::format("{}:{}", tcp.host, tcp.port);
    // Host and port are captured by value, so the blocking job needs nothing from the caller's
    // address while it runs.
    auto work = [host = tcp.host, port = tcp.port] { return look_up(host, port); };
    auto looked_up = co_await runtime::spawn_blocking(std::move(work));
    // Here the blocking job itself failed. A failure reported by the resolver arrives in the error
    // member below; both end as ResolveFailed.
    if (!looked_up) {
        co_return std::unexpected(AddressResolutionError::ResolveFailed{
            std::move(text), errors::IoError::custom(errors::IoError::Kind::Other, looked_up.error().message())});
    }
    if (looked_up->error) {
        co_return std::unexpected(AddressResolutionError::ResolveFailed{std::move(text), std::move(*looked_up->error)});
    }
    if (!looked_up->first) {
        co_return std::unexpected(AddressResolutionError::NoAddresses{std::move(text)});
    }
    co_return connection::ConnectionAddress(*looked_up->first);
}

}  // namespace servers_pool::server
