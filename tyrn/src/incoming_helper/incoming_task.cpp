#include "tyrn/incoming_helper/incoming_task.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logger.hpp"
#include "runtime/select.hpp"

namespace tyrn::incoming_helper {

namespace asio = boost::asio;

namespace {

constexpr const char* log_target = "tyrn::incoming_helper";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The bound socket of either kind; closed when replaced or dropped.
using Listener = std::variant<asio::ip::tcp::acceptor, asio::local::stream_protocol::acceptor>;

errors::IoError io_error(const boost::system::error_code& code) { return errors::IoError::from_error_code(code); }

// "host:port" with the host possibly in square brackets.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return std::pair{std::move(host), text.substr(colon + 1)};
}

asio::awaitable<errors::Result<Listener, errors::IoError>> bind_tcp(const std::string& text) {
    auto executor = co_await asio::this_coro::executor;
    const auto parts = split_host_port(text);
    if (!parts) {
        co_return std::unexpected(errors::IoError::custom(errors::IoError::Kind::InvalidInput, "invalid socket address"));
    }
    asio::ip::tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(parts->first, parts->second, use_tuple);
    if (resolve_error) {
        co_return std::unexpected(io_error(resolve_error));
    }
    // Like a plain bind: the first resolved address that can be bound wins.
    std::optional<errors::IoError> last_error;
    for (const auto& entry : endpoints) {
        asio::ip::tcp::acceptor acceptor(executor);
        boost::system::error_code code;
        acceptor.open(entry.endpoint().protocol(), code);
        if (!code) acceptor.set_option(asio::socket_base::reuse_address(true), code);
        if (!code) acceptor.bind(entry.endpoint(), code);
        if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
        if (!code) {
            co_return Listener(std::move(acceptor));
        }
        last_error = io_error(code);
    }
    co_return std::unexpected(last_error ? *last_error
                                         : errors::IoError::custom(errors::IoError::Kind::InvalidInput,
                                                                   "could not resolve to any addresses"));
}

asio::awaitable<errors::Result<Listener, errors::IoError>> bind_unix(const std::string& path) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::acceptor acceptor(executor);
    boost::system::error_code code;
    acceptor.open(asio::local::stream_protocol(), code);
    if (!code) acceptor.bind(asio::local::stream_protocol::endpoint(path), code);
    if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
        co_return std::unexpected(io_error(code));
    }
    co_return Listener(std::move(acceptor));
}

asio::awaitable<errors::Result<Listener, IncomingError>> bind_listener(const config::ListeningAddress& address) {
    errors::Result<Listener, errors::IoError> bound = std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::Other));
    if (const auto* tcp = std::get_if<config::TcpListen>(&address)) {
        bound = co_await bind_tcp(tcp->address);
    } else {
        bound = co_await bind_unix(std::get<config::UdsListen>(address).path);
    }
    if (!bound) {
        co_return std::unexpected(IncomingError::bind(listening_address_text(address), std::move(bound.error())));
    }
    co_return std::move(*bound);
}

void apply(IncomingSettings& settings, IncomingParameters parameters) {
    settings.client_wait_limit = parameters.client_wait_limit;
    settings.tls = std::move(parameters.tls);
    settings.auth_users = std::move(parameters.auth_users);
    settings.user_databases = std::move(parameters.user_databases);
    settings.accept_clients_no_backends = parameters.accept_clients_no_backends;
    settings.relay_mode = parameters.relay_mode;
}

}  // namespace

std::shared_ptr<IncomingContext> new_incoming_context(IncomingSettings settings,
                                                      runtime::watch::Receiver<std::monostate> shutdown,
                                                      stats::StatsSender stats) {
    return std::make_shared<IncomingContext>(std::move(settings), std::move(shutdown), std::move(stats));
}

std::string IncomingError::message() const {
    switch (kind_) {
        case Kind::Bind:
            return fmt::format("Can't bind to {}", address_);
    }
    return {};
}

std::string listening_address_text(const config::ListeningAddress& address) {
    if (const auto* tcp = std::get_if<config::TcpListen>(&address)) {
        return tcp->address;
    }
    return std::get<config::UdsListen>(address).path;
}

asio::awaitable<errors::Result<void, IncomingError>> incoming_task(config::ListeningAddress listening_address,
                                                                   std::shared_ptr<IncomingContext> context,
                                                                   runtime::mpsc::Receiver<IncomingParameters> parameters) {
    auto shutdown = context->shutdown;
    auto bound = co_await bind_listener(listening_address);
    if (!bound) {
        co_return std::unexpected(std::move(bound.error()));
    }
    Listener listener = std::move(*bound);
    bool parameters_open = true;
    for (;;) {
        if (!parameters_open) {
            co_await shutdown.changed();
            break;
        }
        auto event = co_await runtime::select(shutdown, parameters);
        if (event.index() == 0) {
            break;
        }
        std::optional<IncomingParameters> update = std::move(std::get<1>(event));
        if (!update) {
            parameters_open = false;
            continue;
        }
        TYRN_LOG_INFO(log_target, "Incoming parameters updated");
        if (update->listening_address != listening_address) {
            // The old socket goes first, so an address can be taken over.
            listener = Listener(asio::ip::tcp::acceptor(co_await asio::this_coro::executor));
            auto rebound = co_await bind_listener(update->listening_address);
            if (!rebound) {
                co_return std::unexpected(std::move(rebound.error()));
            }
            listener = std::move(*rebound);
            listening_address = update->listening_address;
        }
        apply(context->settings, std::move(*update));
    }
    TYRN_LOG_INFO(log_target, "Stop accepting new clients");
    co_return errors::Result<void, IncomingError>{};
}

}  // namespace tyrn::incoming_helper
