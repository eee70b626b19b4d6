// Fuzz target: a Patroni REST API's answer to the primary check (status
// line, headers and what follows), sent by a node on loopback to the REST
// client the cluster code uses.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "fuzz/targets.hpp"
#include "runtime/runtime.hpp"
#include "servers_pool/cluster/http_client.hpp"

namespace fuzz {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Errors come back as the first element of a tuple instead of being thrown, so the coroutines
// below can branch on them.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The node: takes one request and answers with the input, then closes.
asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string answer) {
    auto [accept_error, socket] = co_await acceptor.async_accept(use_tuple);
    if (accept_error) {
        co_return;
    }
    std::string request;
    // The answer is held back until the blank line that ends the request's headers has arrived.
    auto [read_error, read] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                              use_tuple);
    (void)read;
    if (!read_error) {
        (void)co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
    }
    // The client may already have dropped the connection, so a failed shutdown is no finding.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> check_primary(const servers_pool::cluster::HttpClient& client, std::string answer) {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, read back below for the URL. The acceptor listens
    // as soon as it is constructed, so the client can connect even before the accept has started.
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The answer is moved into the detached coroutine, which may outlive this one. The acceptor
    // stays in this frame; if it is destroyed while an accept is pending, that accept ends with an
    // error and answer_once returns.
    asio::co_spawn(executor, answer_once(acceptor, std::move(answer)), asio::detached);
    const auto url = fmt::format("http://127.0.0.1:{}/primary", acceptor.local_endpoint().port());
    auto status = co_await client.get_status(boost::urls::url(*boost::urls::parse_uri(url)));
    if (!status) {
        (void)fmt::format("{}", errors::ErrorChain{status.error()});
    } else if (*status > 999) {
        // An error is an acceptable outcome for arbitrary bytes, but a status that was parsed must
        // fit in three digits.
        fail(fmt::format("a status of {} digits", *status));
    }
}

}  // namespace

void patroni_status(Input input) {
    // The runtime and the client are built on the first input and reused, sparing each run their
    // setup. The runtime is never deleted, so it is not torn down at process exit.
    static runtime::Runtime* const workers = new runtime::Runtime(1);
    static const auto client = servers_pool::cluster::HttpClient::build(std::chrono::seconds(5));
    if (!client) {
        fail("the REST client cannot be built");
    }
    // Blocking here finishes the check before the next input starts; the input is copied into a
    // string that the coroutine owns.
    auto done = workers->block_on(check_primary(*client, std::string(input.begin(), input.end())));
    if (!done) {
        fail("the primary check's task did not finish");
    }
}

}  // namespace fuzz
