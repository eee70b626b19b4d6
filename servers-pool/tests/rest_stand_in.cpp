// Test stand-ins for cluster nodes' REST APIs: listeners that answer with a settable status after a delay.
#include "rest_stand_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "connection/stream.hpp"
#include "connection/tls.hpp"
#include "runtime/time.hpp"

namespace servers_pool::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Makes co_await hand back the error as the first element of a tuple where it would otherwise
// throw, so a client that hangs up just ends its coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answers a single request and then shuts the connection down. The pointers are taken by value, so
// the coroutine's frame keeps the node and the TLS context alive while it is suspended.
asio::awaitable<void> serve(std::shared_ptr<StandInNode> node, std::shared_ptr<asio::ssl::context> tls,
                            asio::ip::tcp::socket socket) {
    connection::ConnectionStream stream(std::move(socket));
    // A null context means plain HTTP. The upgrade consumes the stream, so the secured one takes
    // its place; after a failed handshake nothing is recorded.
    if (tls) {
        auto secured = co_await connection::upgrade_server_tls(std::move(stream), *tls);
        if (!secured) {
            co_return;
        }
        stream = std::move(*secured);
    }
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (read_error) {
        co_return;
    }
    StandInRequest asked{std::string(request.method_string()),
                         std::string(request.target()),
                         std::string(request[http::field::host]),
                         {},
                         request.body().size()};
    for (const auto& field : request) {
        asked.fields.emplace_back(field.name_string());
    }
    // Recorded before the delay, so a request shows up even when its client gives up waiting for
    // the answer.
    node->record(std::move(asked));
    if (const auto delay = node->delay(); delay.count() > 0) {
        co_await runtime::sleep(delay);
    }
    // The status is read after the delay, so a set_status() made during the wait decides this
    // answer. 11 stands for HTTP/1.1.
    http::response<http::string_body> response{static_cast<http::status>(node->status()), 11};
    response.body() = node->behaviour().body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    response.prepare_payload();
    co_await http::async_write(stream, response, use_tuple);
    co_await stream.shutdown();
}

// Takes over the listening socket `fd` on its own executor.
asio::awaitable<void> listen(std::shared_ptr<StandInNode> node, std::shared_ptr<asio::ssl::context> tls, int fd) {
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, asio::ip::tcp::v4(), fd);
    // Dropped with the listener, which stops every connection it serves.
    runtime::TaskSet<void> connections;
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) {
            co_return;
        }
        connections.spawn(serve(node, tls, std::move(socket)));
    }
}

}  // namespace

asio::awaitable<RestStandIn> RestStandIn::start(std::vector<StandInBehaviour> nodes) {
    RestStandIn stand_in;
    auto executor = co_await asio::this_coro::executor;
    for (StandInBehaviour& behaviour : nodes) {
        auto node = std::make_shared<StandInNode>(std::move(behaviour));
        std::shared_ptr<asio::ssl::context> tls;
        // A chain turns TLS on, and the key's path must then be set as well, as it is dereferenced
        // below.
        if (node->behaviour().tls_chain_pem) {
            tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            tls->use_certificate_chain_file(node->behaviour().tls_chain_pem->string());
            tls->use_private_key_file(node->behaviour().tls_key_pem->string(), asio::ssl::context::pem);
        }
        // Port 0 lets the system choose. The socket listens from here on, so clients can connect
        // as soon as start() returns, even before the listener's task first runs.
        asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        node->port = acceptor.local_endpoint().port();
        // release() gives the descriptor up without closing it, and the listener's own acceptor
        // takes it over.
        stand_in.listeners_.spawn(listen(node, tls, acceptor.release()));
        stand_in.nodes_.push_back(std::move(node));
    }
    co_return stand_in;
}

// The path is appended as it is, so it should begin with a slash. An index out of range throws.
std::string RestStandIn::url(std::size_t index, std::string_view path) const {
    const StandInNode& node = *nodes_.at(index);
    if (node.behaviour().tls_chain_pem) {
        return fmt::format("https://localhost:{}{}", node.port, path);
    }
    return fmt::format("http://127.0.0.1:{}{}", node.port, path);
}

std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The port is read before the acceptor is destroyed, which closes it on return.
    return acceptor.local_endpoint().port();
}

}  // namespace servers_pool::testing
