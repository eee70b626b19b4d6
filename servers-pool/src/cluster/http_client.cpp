// The REST client: one GET per connection over Beast, answered by its status code, within a time limit.
#include "servers_pool/cluster/http_client.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/scheme.hpp>

#include <fmt/format.h>

#include "config_reader/duration.hpp"
#include "connection/io_error_code.hpp"
#include "connection/stream.hpp"
#include "connection/tls.hpp"
#include "runtime/time.hpp"

namespace servers_pool::cluster {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace http_request_error;

namespace {

// Asks a URL for its status code and nothing more, on a fresh connection for each request.
// get_status sets one deadline over the whole of exchange, which checks the scheme, lets
// open_stream resolve, connect and if needed start TLS, then sends the GET and reads the headers.
// Each step's failure becomes its own HttpRequestError variant carrying the URL, so the caller can
// tell how far the request came. The tuple form below makes Asio and Beast return their error
// codes instead of throwing, which is what makes that mapping possible.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reading the status line and the headers never needs more.
constexpr std::uint32_t header_limit = 64 * 1024;

using Outcome = errors::Result<unsigned, HttpRequestError>;

// Splits nanoseconds into whole seconds and the rest: 1,500,000,000 becomes 1 second and
// 500,000,000 nanoseconds. A negative limit is shown as zero, as the unsigned conversion would
// otherwise make it huge.
std::string limit_text(std::chrono::nanoseconds limit) {
    const auto count = static_cast<std::uint64_t>(limit.count() < 0 ? 0 : limit.count());
    return config_reader::format_duration(
        config_reader::Duration{count / 1'000'000'000, static_cast<std::uint32_t>(count % 1'000'000'000)});
}

asio::awaitable<errors::Result<connection::ConnectionStream, HttpRequestError>> open_stream(
    const config::tls::BackendTlsConnector& tls, const boost::urls::url& url, bool https) {
    using Failed = std::unexpected<HttpRequestError>;
    // Copied out for the error values, so that each failure names the full URL.
    const std::string text(url.buffer());
    // The decoded host without brackets, as the resolver needs it: an IPv6 host written [::1]
    // gives ::1. The same name goes to the TLS upgrade.
    const std::string host = url.host_address();
    // An explicit port wins; otherwise the scheme decides, so https without a port goes to 443 and
    // http to 80.
    const std::uint16_t port = url.has_port() ? url.port_number() : (https ? 443 : 80);

    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (resolve_error) {
        co_return Failed(Resolve{text, connection::io_error_from(resolve_error)});
    }
    asio::ip::tcp::socket socket(executor);
    // Tries the resolved endpoints in turn, so the connect fails only when none of them accepts.
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (connect_error) {
        co_return Failed(Connect{text, connection::io_error_from(connect_error)});
    }
    connection::ConnectionStream plain(std::move(socket));
    if (!https) {
        co_return std::move(plain);
    }
    connection::ClientTlsOptions options;
    // The plain stream is moved in and must not be used afterwards; on success the secured stream
    // takes its place.
    auto secured = co_await connection::upgrade_client_tls(std::move(plain), *tls.context, host, options);
    if (!secured) {
        co_return Failed(Tls{text, std::move(secured).error()});
    }
    co_return std::move(*secured);
}

// Takes the connector and the URL by value: the coroutine runs under a timeout and must own what
// it uses across its waits.
asio::awaitable<Outcome> exchange(config::tls::BackendTlsConnector tls, boost::urls::url url) {
    using Failed = std::unexpected<HttpRequestError>;
    const std::string text(url.buffer());
    const bool https = url.scheme_id() == boost::urls::scheme::https;
    // Refused before any traffic, so open_stream sees only http and https and can choose by one
    // flag.
    if (!https && url.scheme_id() != boost::urls::scheme::http) {
        co_return Failed(UnsupportedScheme{text});
    }
    auto stream = co_await open_stream(tls, url, https);
    if (!stream) {
        co_return Failed(std::move(stream).error());
    }

    std::string target(url.encoded_target());
    if (target.empty()) {
        target = "/";
    }
    http::request<http::empty_body> request{http::verb::get, target, 11};
    // The encoded form keeps the port and the brackets of an IPv6 address, as the Host header
    // needs them, unlike the host used for resolving.
    request.set(http::field::host, std::string_view(url.encoded_host_and_port()));
    auto [write_error, written] = co_await http::async_write(*stream, request, use_tuple);
    if (write_error) {
        co_return Failed(Send{text, connection::io_error_from(write_error)});
    }

    // Bounded like the parser below, so an endless header from the peer ends as a Receive error
    // instead of growing memory.
    boost::beast::flat_buffer buffer(header_limit);
    http::response_parser<http::empty_body> parser;
    parser.header_limit(header_limit);
    // Stops after the headers, so the empty body type is enough even when the response has a body.
    // Redirects are not followed, and a status such as 503 is a result here, not an error.
    auto [read_error, read] = co_await http::async_read_header(*stream, buffer, parser, use_tuple);
    if (read_error) {
        co_return Failed(Receive{text, connection::io_error_from(read_error)});
    }
    // The body is never read: dropping the stream closes the connection.
    co_return parser.get().result_int();
}

}  // namespace

std::string HttpRequestError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const InvalidUrl& e) { return fmt::format("No request URL can be made from {}", e.url); },
            [](const UnsupportedScheme& e) { return fmt::format("URL {} is neither http nor https", e.url); },
            [](const Timeout& e) {
                return fmt::format("Request to {} timed out after {}", e.url, limit_text(e.limit));
            },
            [](const Resolve& e) { return fmt::format("Unable to resolve the host of {}", e.url); },
            [](const Connect& e) { return fmt::format("Unable to connect to {}", e.url); },
            [](const Tls& e) { return fmt::format("TLS handshake for {} failed", e.url); },
            [](const Send& e) { return fmt::format("Unable to send the request to {}", e.url); },
            [](const Receive& e) { return fmt::format("Unable to read the response of {}", e.url); },
        },
        variant());
}

// The TLS connector is built once from default client settings and reused by the requests of this
// client. Its failure is the only way for build to fail.
errors::Result<HttpClient, HttpClientError> HttpClient::build(std::chrono::nanoseconds timeout) {
    auto tls = config::tls::build_tls_connector(config::tls::TlsClientConfig{});
    if (!tls) {
        return std::unexpected(HttpClientError(std::move(tls).error()));
    }
    return HttpClient(std::move(*tls), timeout);
}

asio::awaitable<errors::Result<unsigned, HttpRequestError>> HttpClient::get_status(boost::urls::url url) const {
    // Taken before the request starts, so name lookup, connect, TLS handshake, write and read
    // share one limit rather than having one each.
    const runtime::Instant deadline = runtime::Clock::now() + timeout_;
    // Copied before the URL is moved into the request, because the timeout error still needs it.
    const std::string text(url.buffer());
    auto request = exchange(tls_, std::move(url));
    auto outcome = co_await runtime::timeout_at(deadline, std::move(request));
    // A failure that ends at the deadline is the deadline's doing: the
    // cancelled operation reports itself aborted.
    if (!outcome || (!*outcome && runtime::Clock::now() >= deadline)) {
        co_return std::unexpected(HttpRequestError(Timeout{text, timeout_}));
    }
    co_return std::move(*outcome);
}

}  // namespace servers_pool::cluster
