#pragma once
// Running coroutines to completion in tests, and byte helpers.

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "testkit/run.hpp"

namespace protocol_tests {

using Socket = boost::asio::local::stream_protocol::socket;

inline std::span<const std::byte> bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

inline std::string text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using testkit::run;

// Writes the bytes in pieces of `piece` bytes, pausing between pieces so
// that the reader sees them arrive one by one, then ends the stream.
inline boost::asio::awaitable<void> trickle(Socket& socket, std::string data, std::size_t piece) {
    boost::asio::steady_timer timer(socket.get_executor());
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto part = std::string_view(data).substr(at, piece);
        co_await boost::asio::async_write(socket, boost::asio::buffer(part.data(), part.size()),
                                          boost::asio::use_awaitable);
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    socket.shutdown(Socket::shutdown_send);
}

// Everything the socket still gives until the peer ends the stream.
inline std::string read_rest(Socket& socket) {
    std::string rest;
    char chunk[256];
    boost::system::error_code code;
    while (true) {
        const std::size_t n = socket.read_some(boost::asio::buffer(chunk), code);
        if (code) {
            return rest;
        }
        rest.append(chunk, n);
    }
}

}  // namespace protocol_tests
