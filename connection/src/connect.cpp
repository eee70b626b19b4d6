/*
 * Opens outgoing TCP and Unix connections and wraps accepted sockets, in each case giving a stream
 * together with the addresses of both its ends. The addresses are read from the socket before it
 * is moved into the stream, because the moved-from socket can no longer answer. Each step that
 * fails returns its own Error alternative, and the socket, still owned by the function, closes on
 * the way out. Unix addresses are read with system calls and rebuilt through
 * uds_address_from_path; TCP ones are converted from asio endpoints.
 */
#include "connection/connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/endpoint.hpp"
#include "connection/io_error_code.hpp"
#include "connection/socket_options.hpp"
#include "logging/logger.hpp"

namespace connection {

namespace asio = boost::asio;
using Unix = asio::local::stream_protocol;

namespace {

// With this token a failed operation hands back its error code as a value instead of throwing out
// of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class End { Local, Peer };

// The path of one end of a Unix socket, nothing for an unnamed or abstract
// one. Asks the system directly: asio's endpoints throw on a path that fills
// all 108 bytes of the system's path area, which a peer may well bind.
errors::Result<std::optional<std::string>, errors::IoError> unix_socket_path(int fd, End end) {
    // This storage is larger than sockaddr_un, so a path that fills its whole area without a
    // closing NUL still fits.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    const int result = end == End::Local ? ::getsockname(fd, raw, &length) : ::getpeername(fd, raw, &length);
    if (result != 0) {
        return std::unexpected(errors::IoError::from_os(errno));
    }
    constexpr socklen_t path_offset = offsetof(sockaddr_un, sun_path);
    const auto* path_area = reinterpret_cast<const sockaddr_un*>(&storage)->sun_path;
    // An unnamed socket reports no more than the address family, so the first test must precede
    // any trust in the path bytes. A first byte of NUL means an abstract name, which is reported
    // as no path.
    if (length <= path_offset || path_area[0] == '\0') {
        return std::optional<std::string>();
    }
    // The system returns the full address length even when it had to cut the address, so the count
    // is limited to the storage. For "/tmp/a" with its NUL the length is 9: 7 bytes are reported
    // and 6 remain after the cut at the NUL.
    const std::size_t reported = std::min<std::size_t>(length - path_offset, sizeof storage - path_offset);
    const std::string_view bytes(path_area, reported);
    // The system may count a closing NUL.
    return std::optional<std::string>(bytes.substr(0, bytes.find('\0')));
}

// No path becomes the unnamed address; the only failure is a path longer than UnixAddress can
// hold. The bytes are copied, so the string may go away afterwards.
errors::Result<ConnectionAddress, Error> unix_connection_address(const std::optional<std::string>& path) {
    auto address = uds_address_from_path(path);
    if (!address) {
        return std::unexpected(Error::IncorrectUnixSocketAddress{std::move(address.error())});
    }
    return ConnectionAddress(*address);
}

// `peer` is a reference held across suspensions. It stays valid because `connect` keeps the
// address in its own coroutine frame and awaits this call at once.
asio::awaitable<errors::Result<EstablishedConnection, Error>> connect_tcp(const IpSocketAddress& peer) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const auto [ec] = co_await socket.async_connect(tcp_endpoint_of(peer), use_tuple);
    if (ec) {
        co_return std::unexpected(Error::Establish{io_error_from(ec), peer});
    }
    // A socket that refuses the options fails at its first read or write anyway.
    (void)set_tcp_options(socket);
    boost::system::error_code local_ec;
    const auto local = socket.local_endpoint(local_ec);
    if (local_ec) {
        co_return std::unexpected(Error::NoLocalAddress{io_error_from(local_ec), peer});
    }
    // Braced initializers run from left to right, so the socket has already been moved from when
    // the addresses are filled in; `local` had to be read earlier.
    co_return EstablishedConnection{ConnectionStream(std::move(socket)), ip_socket_address_from(local), peer};
}

asio::awaitable<errors::Result<EstablishedConnection, Error>> connect_unix(const UnixAddress& peer) {
    // Checked before a socket is opened, since an unnamed address has no path to connect to.
    if (peer.is_unnamed()) {
        co_return std::unexpected(Error::ConnectToUnnamed{});
    }
    Unix::socket socket(co_await asio::this_coro::executor);
    const auto [ec] = co_await socket.async_connect(unix_endpoint_of(peer), use_tuple);
    if (ec) {
        co_return std::unexpected(Error::Establish{io_error_from(ec), peer});
    }
    const auto local = unix_socket_path(socket.native_handle(), End::Local);
    if (!local) {
        co_return std::unexpected(Error::NoLocalAddress{local.error(), peer});
    }
    // A client socket is normally not bound to a path, so this is usually the unnamed address.
    auto local_address = unix_connection_address(*local);
    if (!local_address) {
        co_return std::unexpected(std::move(local_address.error()));
    }
    co_return EstablishedConnection{ConnectionStream(std::move(socket)), *local_address, peer};
}

}  // namespace

// The address is taken by value so that it lives in this frame for as long as the awaited helper
// refers to it.
asio::awaitable<errors::Result<EstablishedConnection, Error>> connect(ConnectionAddress address) {
    TYRN_LOG_DEBUG("connection", "Connecting to {}", address);
    if (const auto* tcp = address.as_tcp()) {
        co_return co_await connect_tcp(*tcp);
    }
    co_return co_await connect_unix(*address.as_unix());
}

errors::Result<EstablishedConnection, Error> from_accepted_tcp(asio::ip::tcp::socket socket) {
    (void)set_tcp_options(socket);  // as for connect
    boost::system::error_code ec;
    // The peer is read first so that a failure to read the local address can still name the
    // connection. A connection already reset by its peer can fail here.
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
        return std::unexpected(Error::NoPeerAddress{io_error_from(ec)});
    }
    const IpSocketAddress peer_address = ip_socket_address_from(peer);
    const auto local = socket.local_endpoint(ec);
    if (ec) {
        return std::unexpected(Error::NoLocalAddress{io_error_from(ec), peer_address});
    }
    return EstablishedConnection{ConnectionStream(std::move(socket)), ip_socket_address_from(local), peer_address};
}

errors::Result<EstablishedConnection, Error> from_accepted_unix(Unix::socket socket) {
    // A connecting client seldom binds its socket, so an unnamed peer is the usual result and not
    // an error.
    const auto peer = unix_socket_path(socket.native_handle(), End::Peer);
    if (!peer) {
        return std::unexpected(Error::NoPeerAddress{peer.error()});
    }
    auto peer_address = unix_connection_address(*peer);
    if (!peer_address) {
        return std::unexpected(std::move(peer_address.error()));
    }
    const auto local = unix_socket_path(socket.native_handle(), End::Local);
    if (!local) {
        return std::unexpected(Error::NoLocalAddress{local.error(), *peer_address});
    }
    auto local_address = unix_connection_address(*local);
    if (!local_address) {
        return std::unexpected(std::move(local_address.error()));
    }
    return EstablishedConnection{ConnectionStream(std::move(socket)), *local_address, *peer_address};
}

}  // namespace connection
