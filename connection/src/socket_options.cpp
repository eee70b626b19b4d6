// TCP socket options, and moving an accepted socket to the serving task's loop.
#include "connection/socket_options.hpp"

#include <boost/asio/this_coro.hpp>

#include "connection/io_error_code.hpp"
#include "runtime/socket_move.hpp"

namespace connection {

namespace asio = boost::asio;

errors::Result<void, errors::IoError> set_tcp_options(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) {
        socket.set_option(asio::socket_base::keep_alive(true), ec);
    }
    if (ec) {
        return std::unexpected(io_error_from(ec));
    }
    return {};
}

namespace {

// Moves `socket` onto `executor`'s loop, unless it is there already.
template <typename Socket>
errors::Result<void, errors::IoError> move_socket(Socket& socket, const asio::any_io_executor& executor,
                                                  const typename Socket::protocol_type& protocol) {
    boost::system::error_code ec;
    runtime::move_socket(socket, executor, protocol, ec);
    if (ec) {
        return std::unexpected(io_error_from(ec));
    }
    return {};
}

// The protocol of the stream's TCP transport: remembered, or read once.
errors::Result<asio::ip::tcp, errors::IoError> tcp_protocol_of(ConnectionStream& stream,
                                                               asio::ip::tcp::socket& socket) {
    if (const auto& known = stream.tcp_protocol()) {
        return *known;
    }
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) {
        return std::unexpected(io_error_from(ec));
    }
    stream.set_tcp_protocol(local.protocol());
    return local.protocol();
}

// Moves a stream's TCP transport; a socket already on this loop costs nothing.
errors::Result<void, errors::IoError> move_tcp(ConnectionStream& stream, asio::ip::tcp::socket& socket,
                                               const asio::any_io_executor& executor) {
    if (socket.get_executor() == executor) {
        return {};
    }
    auto protocol = tcp_protocol_of(stream, socket);
    if (!protocol) {
        return std::unexpected(std::move(protocol.error()));
    }
    return move_socket(socket, executor, *protocol);
}

}  // namespace

asio::awaitable<errors::Result<void, errors::IoError>> adopt_stream(ConnectionStream& stream) {
    const auto executor = co_await asio::this_coro::executor;
    if (auto* tcp = std::get_if<ConnectionStream::Tcp>(&stream.variant())) {
        co_return move_tcp(stream, *tcp, executor);
    }
    if (auto* unix_socket = std::get_if<ConnectionStream::Unix>(&stream.variant())) {
        co_return move_socket(*unix_socket, executor, asio::local::stream_protocol());
    }
    // A TLS stream keeps its session (and any bytes it holds) where it is;
    // only the transport under it moves. Its internal wait timers stay on the
    // old loop, which costs a hop only for overlapping reads and writes.
    if (auto* tls = std::get_if<ConnectionStream::TlsTcp>(&stream.variant())) {
        co_return move_tcp(stream, tls->next_layer(), executor);
    }
    if (auto* tls = std::get_if<ConnectionStream::TlsUnix>(&stream.variant())) {
        co_return move_socket(tls->next_layer(), executor, asio::local::stream_protocol());
    }
    co_return errors::Result<void, errors::IoError>{};
}

asio::awaitable<errors::Result<asio::ip::tcp::socket, errors::IoError>> adopt_accepted(asio::ip::tcp::socket socket) {
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) {
        co_return std::unexpected(io_error_from(ec));
    }
    if (auto moved = move_socket(socket, executor, local.protocol()); !moved) {
        co_return std::unexpected(std::move(moved.error()));
    }
    if (auto set = set_tcp_options(socket); !set) {
        co_return std::unexpected(std::move(set.error()));
    }
    co_return std::move(socket);
}

}  // namespace connection
