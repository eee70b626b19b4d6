#pragma once
// A small HTTP/1.1 client for REST APIs (Boost.Beast over the runtime's
// streams, TLS through OpenSSL for `https` URLs): one GET per connection,
// with a time limit on the whole request, answered by the status code.
//
//   auto client = HttpClient::build(std::chrono::seconds(5));
//   auto status = co_await client->get_status(url);   // 200, 503, ... or an error
//
// The client sends no body and no headers but `Host`, reads the status line
// and the headers and drops the connection without reading the body. For
// `https` it verifies the server's certificate against the system's trusted
// roots (SSL_CERT_FILE and SSL_CERT_DIR override them) and its host name,
// and sends SNI for a host name. Copies share one TLS context; one client
// may serve requests from many tasks at once.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "connection/error.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "servers_pool/config/tls_connector.hpp"
#include "servers_pool/config/tls_errors.hpp"

namespace servers_pool::cluster {

// "Unable to build the TLS context of the http client"
class HttpClientError final : public errors::Error {
public:
    explicit HttpClientError(config::tls::TlsConnectorError source) : source_(std::move(source)) {}
    std::string message() const override { return "Unable to build the TLS context of the http client"; }
    const errors::Error* source() const noexcept override { return &source_; }

private:
    config::tls::TlsConnectorError source_;
};

namespace http_request_error {
struct InvalidUrl {
    std::string url;
    errors::TextError source;
};
struct UnsupportedScheme {
    std::string url;
};
struct Timeout {
    std::string url;
    std::chrono::nanoseconds limit;
};
struct Resolve {
    std::string url;
    errors::IoError source;
};
struct Connect {
    std::string url;
    errors::IoError source;
};
struct Tls {
    std::string url;
    connection::Error source;
};
struct Send {
    std::string url;
    errors::IoError source;
};
struct Receive {
    std::string url;
    errors::IoError source;
};
}  // namespace http_request_error

enum class HttpRequestErrorKind { InvalidUrl, UnsupportedScheme, Timeout, Resolve, Connect, Tls, Send, Receive };

// Why a request got no status.
class HttpRequestError final
    : public errors::VariantError<HttpRequestErrorKind, http_request_error::InvalidUrl,
                                  http_request_error::UnsupportedScheme, http_request_error::Timeout,
                                  http_request_error::Resolve, http_request_error::Connect, http_request_error::Tls,
                                  http_request_error::Send, http_request_error::Receive> {
public:
    using VariantError::VariantError;
    // "No request URL can be made from {}", "URL {} is neither http nor https", "Request to {} timed out after {}",
    // "Unable to resolve the host of {}", "Unable to connect to {}",
    // "TLS handshake for {} failed", "Unable to send the request to {}",
    // "Unable to read the response of {}".
    std::string message() const override;
};

class HttpClient {
public:
    // Builds the TLS context with its defaults (system roots, no client
    // certificate); `timeout` bounds every request as a whole.
    static errors::Result<HttpClient, HttpClientError> build(std::chrono::nanoseconds timeout);

    std::chrono::nanoseconds timeout() const noexcept { return timeout_; }

    // GET `url` (http or https): the status code of the answer.
    boost::asio::awaitable<errors::Result<unsigned, HttpRequestError>> get_status(boost::urls::url url) const;

private:
    HttpClient(config::tls::BackendTlsConnector tls, std::chrono::nanoseconds timeout)
        : tls_(std::move(tls)), timeout_(timeout) {}

    config::tls::BackendTlsConnector tls_;
    std::chrono::nanoseconds timeout_;
};

}  // namespace servers_pool::cluster
