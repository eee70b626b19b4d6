#pragma once
// Opening and accepting streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "connection/address.hpp"
#include "connection/error.hpp"
#include "connection/stream.hpp"
#include "errors/error.hpp"

namespace connection {

// A stream just opened or accepted (always plain), with both its ends.
// Owns the socket: dropping it closes the connection.
struct EstablishedConnection {
    ConnectionStream stream;
    ConnectionAddress local_address;
    ConnectionAddress peer_address;
};

// Opens a TCP connection to a socket address or a Unix-domain connection to
// a path, on the calling coroutine's executor. No time limit: callers that
// need one wrap the operation. Logs "Connecting to {}" at debug level.
boost::asio::awaitable<errors::Result<EstablishedConnection, Error>> connect(ConnectionAddress address);

// Wrap sockets just accepted by a listener.
// Sets TCP_NODELAY and keep-alive on the socket (see socket_options.hpp).
errors::Result<EstablishedConnection, Error> from_accepted_tcp(boost::asio::ip::tcp::socket socket);
errors::Result<EstablishedConnection, Error> from_accepted_unix(boost::asio::local::stream_protocol::socket socket);

}  // namespace connection
