#pragma once
// Upgrading a plain stream to TLS over the same transport.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connection/error.hpp"
#include "connection/stream.hpp"
#include "errors/error.hpp"

namespace connection {

// The per-connection switches of an outgoing TLS connector.
struct ClientTlsOptions {
    // Send the server name indication (never for an IP address, which SNI
    // cannot carry).
    bool use_sni = true;
    // Verify the chain but do not match the certificate to the server name.
    bool accept_invalid_hostnames = false;
    // Do not verify the server's certificate at all.
    bool accept_invalid_certs = false;
};

// The client handshake over a plain stream (`Tcp` or `Unix`), which is
// consumed either way. `server_name` is matched against the certificate (a
// host name, or an IP address in text form) and sent as SNI. The context is
// only used during the call; the TLS state keeps what it needs of it.
boost::asio::awaitable<errors::Result<ConnectionStream, Error>> upgrade_client_tls(ConnectionStream plain,
                                                                                   boost::asio::ssl::context& context,
                                                                                   std::string server_name,
                                                                                   ClientTlsOptions options = {});

// The server handshake over a plain stream, which is consumed either way.
boost::asio::awaitable<errors::Result<ConnectionStream, Error>> upgrade_server_tls(ConnectionStream plain,
                                                                                   boost::asio::ssl::context& context);

}  // namespace connection
