#pragma once
// A small HTTP/2 client over plain TCP with prior knowledge, on nghttp2:
// the handshake over a connected stream gives a request handle and the
// connection's driver, which the caller runs as a task of its own. The
// handle sends requests and gives each answer's head and a body that can be
// collected whole; once the connection has ended every request fails at
// once. Dropping the last handle closes the connection, and the driver ends.
//
//   auto [handle, driver] = co_await http2_handshake(std::move(tcp_socket));
//   runtime::spawn(rest_connection_task(std::move(driver)));
//   auto answer = co_await handle.send(Http2Request{"GET", "http://10.0.0.1:8080/info"});
//   auto body = co_await answer->body.collect();
//
// The handle and the driver share the connection without a lock: the driver
// must run on the worker of the task that made the handshake (a task that
// task spawns does).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/error.hpp"

namespace kolda::rest {

// The most bytes of one answer's body that a connection takes in by
// default: a longer body fails its stream.
inline constexpr std::size_t max_body_size = std::size_t{32} << 20;

// The HTTP/2 client's error: a text, and the stream's error below it when
// there is one.
class Http2Error final : public errors::Error {
public:
    explicit Http2Error(std::string text, std::shared_ptr<const errors::Error> cause = nullptr)
        : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string message() const override { return text_; }
    const errors::Error* source() const noexcept override { return cause_.get(); }

private:
    std::string text_;
    std::shared_ptr<const errors::Error> cause_;
};

struct Http2Request {
    std::string method;
    // Absolute: scheme, authority and path with query.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Shared with every copy of the request.
    std::shared_ptr<const std::string> body;
};

namespace detail {
struct Http2Connection;
struct Http2Stream;
}  // namespace detail

// An answer's body, delivered by the driver as it arrives.
class Http2Body {
public:
    Http2Body() = default;
    explicit Http2Body(std::shared_ptr<detail::Http2Stream> stream) : stream_(std::move(stream)) {}
    // The whole body; fails when the stream or connection fails first, or
    // when the body passes the connection's limit.
    boost::asio::awaitable<errors::Result<std::string, Http2Error>> collect();

private:
    std::shared_ptr<detail::Http2Stream> stream_;
};

struct Http2Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    Http2Body body;
};

class Http2Handle {
public:
    Http2Handle() = default;
    // Sends the request and waits for the answer's head.
    boost::asio::awaitable<errors::Result<Http2Response, Http2Error>> send(const Http2Request& request);

private:
    friend boost::asio::awaitable<errors::Result<std::pair<Http2Handle, class Http2Driver>, Http2Error>>
    http2_handshake(boost::asio::ip::tcp::socket socket, std::size_t max_body);
    struct Closer;
    std::shared_ptr<detail::Http2Connection> connection_;
    std::shared_ptr<Closer> closer_;
};

class Http2Driver {
public:
    // Reads and processes frames until the connection ends: success on a
    // clean end (the peer or the last handle closed it), else the error.
    boost::asio::awaitable<errors::Result<void, Http2Error>> run();

private:
    friend boost::asio::awaitable<errors::Result<std::pair<Http2Handle, Http2Driver>, Http2Error>> http2_handshake(
        boost::asio::ip::tcp::socket socket, std::size_t max_body);
    std::shared_ptr<detail::Http2Connection> connection_;
};

// Sends the connection preface and the client's default settings. An
// answer's body past `max_body` bytes fails its stream.
boost::asio::awaitable<errors::Result<std::pair<Http2Handle, Http2Driver>, Http2Error>> http2_handshake(
    boost::asio::ip::tcp::socket socket, std::size_t max_body = max_body_size);

}  // namespace kolda::rest
