// TCP socket options, and moving an accepted socket to the serving task's loop.
#include "connection/socket_options.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "connection/io_error_code.hpp"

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

asio::awaitable<errors::Result<asio::ip::tcp::socket, errors::IoError>> adopt_accepted(asio::ip::tcp::socket socket) {
    const auto executor = co_await asio::this_coro::executor;
    if (socket.get_executor() != executor) {
        boost::system::error_code ec;
        const auto protocol = socket.local_endpoint(ec).protocol();
        if (ec) {
            co_return std::unexpected(io_error_from(ec));
        }
        const auto handle = socket.release(ec);
        if (ec) {
            co_return std::unexpected(io_error_from(ec));
        }
        asio::ip::tcp::socket moved(executor);
        moved.assign(protocol, handle, ec);
        if (ec) {
            ::close(handle);
            co_return std::unexpected(io_error_from(ec));
        }
        socket = std::move(moved);
    }
    if (auto set = set_tcp_options(socket); !set) {
        co_return std::unexpected(std::move(set.error()));
    }
    co_return std::move(socket);
}

}  // namespace connection
