#pragma once
// The options every TCP socket of the system carries, and moving an accepted
// socket onto the event loop of the task that serves it.
//
//   auto [ec, socket] = co_await acceptor.async_accept(...);
//   runtime::spawn_balanced([socket = std::move(socket)]() mutable -> awaitable<void> {
//       auto adopted = co_await connection::adopt_accepted(std::move(socket));
//       ...
//   });
//
// TCP_NODELAY: a reply written in two writes must not wait for the peer's
// delayed acknowledgement. SO_KEEPALIVE: a peer that vanished without a word
// is found out in the end. `connect` sets both on what it connects.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace connection {

// Sets TCP_NODELAY and SO_KEEPALIVE.
errors::Result<void, errors::IoError> set_tcp_options(boost::asio::ip::tcp::socket& socket);

// An accepted socket arrives on the acceptor's event loop: this moves it onto
// the calling task's own (so that its completions run where the task runs,
// with no hop through the acceptor's worker) and sets the TCP options.
boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::socket, errors::IoError>> adopt_accepted(
    boost::asio::ip::tcp::socket socket);

// The same for a stream already wrapped (TCP or Unix, plain or TLS): moves
// its transport socket onto the calling task's event loop. No operation may
// be in flight on the stream; a failure may leave it closed.
boost::asio::awaitable<errors::Result<void, errors::IoError>> adopt_stream(ConnectionStream& stream);

}  // namespace connection
