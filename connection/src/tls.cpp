/*
 * Turns a plain TCP or Unix stream into a TLS stream, as client or as server, by moving the socket
 * into an asio TLS stream and awaiting the handshake. The two upgrade functions pick the socket
 * type out of the stream's variant and pass it to a templated handshake. The client path first
 * sets name indication and verification on the connection's own handle, which must be done before
 * the handshake starts. Failures come back as Error::WrapTls, and a failed upgrade does not give
 * the stream back.
 */
#include "connection/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection/io_error_code.hpp"

namespace connection {

namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sixteen bytes are enough for either family; the parsed bytes are dropped and only the success of
// the parse counts. "::1" is an address here, "[::1]" is not.
bool is_ip_address(const std::string& name) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// The texts of the TLS library's queued errors, oldest first; empties the queue.
std::string tls_library_errors(std::string_view what) {
    std::string text(what);
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += fmt::format(": {}", buffer);
    }
    return text;
}

// Name indication, host-name check and verification for one connection.
std::optional<TlsError> configure_client(SSL* ssl, const std::string& server_name, ClientTlsOptions options) {
    const bool ip_address = is_ip_address(server_name);
    // Name indication carries DNS names, not IP literals, so an address skips this step.
    if (options.use_sni && !ip_address && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
        return TlsError(tls_library_errors("Unable to set the server name indication"));
    }
    // With SSL_VERIFY_NONE a client's handshake goes on whatever the certificate check finds, so
    // the early return leaves out the name check as well.
    if (options.accept_invalid_certs) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        return std::nullopt;
    }
    // Hands the handle's present callback back to it, so that just the mode changes.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
    // The certificate chain is still verified in this case; only the name goes unchecked.
    if (options.accept_invalid_hostnames) {
        return std::nullopt;
    }
    // The parameters belong to the handle and must not be freed here.
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    // A wildcard that is part of a label, as in "db*", no longer matches, while a whole label "*"
    // still can.
    X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses and host names are matched against different kinds of certificate entries, hence
    // the two setters.
    const int set = ip_address ? X509_VERIFY_PARAM_set1_ip_asc(parameters, server_name.c_str())
                               : X509_VERIFY_PARAM_set1_host(parameters, server_name.c_str(), server_name.size());
    if (set != 1) {
        return TlsError(tls_library_errors("Unable to set the server name to verify"));
    }
    return std::nullopt;
}

errors::BoxedError handshake_error(const boost::system::error_code& ec, const SSL* ssl) {
    // Errors of another category, such as a connection reset, come from the socket and stay I/O
    // errors.
    if (ec.category() != asio::error::get_ssl_category()) {
        return io_error_from(ec);
    }
    std::string text = ec.message();
    // The error value packs the library and the reason together, so the reason is taken out before
    // it is compared.
    const bool refused = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
    if (refused) {
        // The general text says only that verification failed; the verify result adds the cause,
        // such as an expired certificate.
        text += fmt::format(": {}", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    }
    return TlsError(std::move(text), refused);
}

// The name and options are taken by value because the coroutine may be suspended while its
// caller's variables go away; the context is a reference and must outlive the coroutine.
template <typename Plain>
asio::awaitable<errors::Result<ConnectionStream, Error>> client_handshake(Plain plain, asio::ssl::context& context,
                                                                          std::string server_name,
                                                                          ClientTlsOptions options) {
    asio::ssl::stream<Plain> tls(std::move(plain), context);
    if (auto failed = configure_client(tls.native_handle(), server_name, options)) {
        co_return std::unexpected(Error::WrapTls{std::move(*failed)});
    }
    const auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (ec) {
        // The verify result is read from the handle, so the error is built while tls still exists.
        co_return std::unexpected(Error::WrapTls{handshake_error(ec, tls.native_handle())});
    }
    co_return ConnectionStream(std::move(tls));
}

template <typename Plain>
asio::awaitable<errors::Result<ConnectionStream, Error>> server_handshake(Plain plain, asio::ssl::context& context) {
    // There is no step like configure_client here: the server's certificates and verification are
    // those set in the context.
    asio::ssl::stream<Plain> tls(std::move(plain), context);
    const auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
        co_return std::unexpected(Error::WrapTls{handshake_error(ec, tls.native_handle())});
    }
    co_return ConnectionStream(std::move(tls));
}

Error already_tls() { return Error::WrapTls{TlsError("The stream is already a TLS stream")}; }

}  // namespace

asio::awaitable<errors::Result<ConnectionStream, Error>> upgrade_client_tls(ConnectionStream plain,
                                                                            asio::ssl::context& context,
                                                                            std::string server_name,
                                                                            ClientTlsOptions options) {
    // get_if gives null for another alternative, so each branch runs only for its own socket type,
    // and a stream that is neither is reported as already TLS.
    if (auto* tcp = std::get_if<ConnectionStream::Tcp>(&plain.variant())) {
        co_return co_await client_handshake(std::move(*tcp), context, std::move(server_name), options);
    }
    if (auto* unix_socket = std::get_if<ConnectionStream::Unix>(&plain.variant())) {
        co_return co_await client_handshake(std::move(*unix_socket), context, std::move(server_name), options);
    }
    co_return std::unexpected(already_tls());
}

asio::awaitable<errors::Result<ConnectionStream, Error>> upgrade_server_tls(ConnectionStream plain,
                                                                            asio::ssl::context& context) {
    if (auto* tcp = std::get_if<ConnectionStream::Tcp>(&plain.variant())) {
        co_return co_await server_handshake(std::move(*tcp), context);
    }
    if (auto* unix_socket = std::get_if<ConnectionStream::Unix>(&plain.variant())) {
        co_return co_await server_handshake(std::move(*unix_socket), context);
    }
    co_return std::unexpected(already_tls());
}

}  // namespace connection
