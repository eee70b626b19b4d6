// The incoming-connections task: listener, accept gate, accept loop, reloads.
#include "tyrn/incoming_helper/incoming_task.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection/address.hpp"
#include "connection/endpoint.hpp"
#include "connection/error.hpp"
#include "connection/io_error_code.hpp"
#include "connection/socket_options.hpp"
#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tyrn::incoming_helper {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

// Owns one listening socket and turns accepted connections into client sessions. incoming_task
// binds the address, runs accept_loop as a child task over a copy of the settings, and waits for a
// stop, a parameter update or the loop's own end. On an update it stops and joins the child before
// changing the shared settings, then starts a new one. Inside the loop a client passes the gate,
// the accept, the address lookup and the statistics registration, in that order, before
// start_session spawns its session.
constexpr const char* log_target = "tyrn::incoming_helper";
// With as_tuple the completion error arrives as a value next to the result, so a failed resolve or
// accept is handled by a plain test and not by an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The wait after an accept error that may clear by itself. Without it the loop would spin while
// the error lasts.
constexpr std::chrono::milliseconds brief_pause{100};
constexpr std::chrono::seconds gate_recheck{1};

errors::IoError io_error(const boost::system::error_code& code) { return connection::io_error_from(code); }

// A bound Unix socket; its file goes with it (an abstract name has none).
class UnixListener {
public:
    UnixListener(local::acceptor acceptor, std::string path) : acceptor(std::move(acceptor)), path_(std::move(path)) {}
    // The source's path is emptied as it is moved from. Otherwise the destructor of the moved-from
    // object would unlink the file that the new owner is still listening on.
    UnixListener(UnixListener&& other) noexcept
        : acceptor(std::move(other.acceptor)), path_(std::exchange(other.path_, std::string())) {}
    // With assignment deleted, a Listener variant cannot be assigned over either. incoming_task
    // therefore swaps listeners by replacing the shared_ptr.
    UnixListener& operator=(UnixListener&&) = delete;
    ~UnixListener() {
        // An empty path marks a moved-from object, and a leading zero byte marks an abstract name.
        // Neither has a file to remove.
        if (path_.empty() || path_.front() == '\0') {
            return;
        }
        boost::system::error_code ignored;
        acceptor.close(ignored);
        if (::unlink(path_.c_str()) != 0) {
            // errno is saved at once, because the calls made for logging may overwrite it.
            const int error = errno;
            TYRN_LOG_WARN(log_target, "Unable to remove domain socket {}: {}", path_, errors::IoError::from_os(error));
        }
    }

    local::acceptor acceptor;

private:
    std::string path_;
};

using Listener = std::variant<tcp::acceptor, UnixListener>;

// "host:port" with the host possibly in square brackets.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
    // The last colon is the separator, so the colons inside an IPv6 address stay with the host.
    // "[::1]:6432" splits into "[::1]" and "6432", and the brackets are removed below.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Neither half is checked here. An empty host or an odd port goes on to the resolver, which
    // decides whether it is usable.
    return std::pair{std::move(host), text.substr(colon + 1)};
}

// The text is taken by reference and used across the resolve, so it must outlive the awaited call.
// bind_listener awaits it directly, which keeps its address alive.
asio::awaitable<errors::Result<Listener, errors::IoError>> bind_tcp(const std::string& text) {
    auto executor = co_await asio::this_coro::executor;
    const auto parts = split_host_port(text);
    if (!parts) {
        co_return std::unexpected(
            errors::IoError::custom(errors::IoError::Kind::InvalidInput, "invalid socket address"));
    }
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(parts->first, parts->second, use_tuple);
    if (resolve_error) {
        co_return std::unexpected(io_error(resolve_error));
    }
    // The first resolved address that can be bound wins.
    std::optional<errors::IoError> last_error;
    for (const auto& entry : endpoints) {
        // Each candidate gets a fresh acceptor. When one fails, its destructor closes the socket
        // before the next address is tried.
        tcp::acceptor acceptor(executor);
        boost::system::error_code code;
        acceptor.open(entry.endpoint().protocol(), code);
        // Each step runs only if the one before it succeeded, so code keeps the first failure.
        // reuse_address must be set before the bind to have its effect: it lets a restarted server
        // bind while old connections linger in TIME_WAIT.
        if (!code) acceptor.set_option(asio::socket_base::reuse_address(true), code);
        if (!code) acceptor.bind(entry.endpoint(), code);
        if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
        if (!code) {
            co_return Listener(std::move(acceptor));
        }
        last_error = io_error(code);
    }
    // Only the error of the last address tried is reported. The custom text covers a resolve that
    // succeeded with an empty list.
    co_return std::unexpected(
        last_error ? *last_error
                   : errors::IoError::custom(errors::IoError::Kind::InvalidInput, "could not resolve to any address"));
}

asio::awaitable<errors::Result<Listener, errors::IoError>> bind_unix(const std::string& path) {
    auto executor = co_await asio::this_coro::executor;
    local::acceptor acceptor(executor);
    boost::system::error_code code;
    // A file already at the path makes the bind fail: it is not ours to remove.
    acceptor.open(local(), code);
    if (!code) acceptor.bind(local::endpoint(path), code);
    if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
        co_return std::unexpected(io_error(code));
    }
    // From here on the UnixListener owns both the socket and the duty of removing its file.
    co_return Listener(std::in_place_type<UnixListener>, std::move(acceptor), path);
}

asio::awaitable<errors::Result<Listener, IncomingError>> bind_listener(const config::ListeningAddress& address) {
    // Two plain statements: g++ 12 destroys the result of a conditional
    // expression over two co_awaits twice.
    std::optional<errors::Result<Listener, errors::IoError>> bound;
    if (const auto* tcp_address = std::get_if<config::TcpListen>(&address)) {
        bound.emplace(co_await bind_tcp(tcp_address->address));
    } else {
        bound.emplace(co_await bind_unix(std::get<config::UdsListen>(address).path));
    }
    if (!*bound) {
        // The address text is added at this level, so the message names the configured address
        // while the I/O error stays available as the cause.
        co_return std::unexpected(IncomingError::bind(listening_address_text(address), std::move(bound->error())));
    }
    co_return std::move(**bound);
}

// The accepted client's stream with its peer address, or why it cannot be served.
struct Accepted {
    connection::ConnectionStream stream;
    connection::ConnectionAddress peer;
};

errors::Result<Accepted, connection::Error> wrap_accepted_tcp(tcp::socket socket) {
    (void)connection::set_tcp_options(socket);  // TCP_NODELAY, keep-alive; a refusal shows at the first read
    boost::system::error_code code;
    // A client can disconnect between the accept and this call, and then the socket has no peer
    // any more. That concerns this one client, so it is returned as an error the loop can log and
    // pass over.
    const auto peer_endpoint = socket.remote_endpoint(code);
    if (code) {
        return std::unexpected(connection::Error::NoPeerAddress{io_error(code)});
    }
    const connection::ConnectionAddress peer(connection::ip_socket_address_from(peer_endpoint));
    const auto local_endpoint = socket.local_endpoint(code);
    if (code) {
        // By now the peer is known, so the error carries it for the log.
        return std::unexpected(connection::Error::NoLocalAddress{io_error(code), peer});
    }
    Accepted accepted{connection::ConnectionStream(std::move(socket)), peer};
    // The session moves the socket to its worker: it need not ask the kernel again.
    accepted.stream.set_tcp_protocol(local_endpoint.protocol());
    return accepted;
}

errors::Result<Accepted, connection::Error> wrap_accepted_unix(local::socket socket) {
    boost::system::error_code code;
    const auto peer_endpoint = socket.remote_endpoint(code);
    if (code) {
        return std::unexpected(connection::Error::NoPeerAddress{io_error(code)});
    }
    // Client Unix sockets usually have no name of their own. If no address can be derived, the
    // peer is shown as a default UnixAddress instead of being refused.
    auto peer = connection::unix_address_from(peer_endpoint);
    connection::ConnectionAddress peer_address = peer ? connection::ConnectionAddress(*peer)
                                                      : connection::ConnectionAddress(connection::UnixAddress());
    (void)socket.local_endpoint(code);
    // Only the success of the lookup matters here. The local address itself is not kept.
    if (code) {
        return std::unexpected(connection::Error::NoLocalAddress{io_error(code), peer_address});
    }
    return Accepted{connection::ConnectionStream(std::move(socket)), peer_address};
}

// One accept on either kind of listener.
asio::awaitable<std::pair<boost::system::error_code, std::optional<errors::Result<Accepted, connection::Error>>>>
accept_one(Listener& listener) {
    using Outcome = std::pair<boost::system::error_code, std::optional<errors::Result<Accepted, connection::Error>>>;
    if (auto* acceptor = std::get_if<tcp::acceptor>(&listener)) {
        auto [code, socket] = co_await acceptor->async_accept(use_tuple);
        // The two halves of the pair exclude each other: with an error code there is no client,
        // and without one there is always a wrapped client or the reason it failed. accept_loop
        // relies on this when it dereferences the optional.
        if (code) co_return Outcome{code, std::nullopt};
        co_return Outcome{code, wrap_accepted_tcp(std::move(socket))};
    }
    auto& unix_listener = std::get<UnixListener>(listener);
    auto [code, socket] = co_await unix_listener.acceptor.async_accept(use_tuple);
    if (code) co_return Outcome{code, std::nullopt};
    co_return Outcome{code, wrap_accepted_unix(std::move(socket))};
}

void start_session(const IncomingContext& context, const IncomingSettings& settings, Accepted accepted,
                   stats::ClientRegistration registration) {
    // The session is to receive its own abort handle, but the handle exists only once the task has
    // been spawned. So the receiving end goes into the arguments first, and the handle is sent
    // through the channel afterwards.
    auto [handle_tx, handle_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
    relay_helper::SessionArgs args{
        .stream = std::move(accepted.stream),
        .peer = accepted.peer,
        .registration = std::move(registration),
        .client_wait_limit = settings.client_wait_limit,
        .tls = settings.tls,
        .pool = settings.pool,
        .arena = settings.arena,
        .auth_users = settings.auth_users,
        .user_databases = settings.user_databases,
        .cancel_registry = context.cancel_registry,
        .shutdown = context.shutdown,
        .task_handle = std::move(handle_rx),
        .relay_mode = settings.relay_mode,
        .handshake_limit = settings.handshake_limit,
        .relay = settings.relay,
    };
    // Sessions are spread over the workers; each moves its socket onto its own.
    auto session = runtime::spawn_balanced(relay_helper::run_client_session(std::move(args)));
    (void)handle_tx.send(session.abort_handle());  // a session already gone drops it
}

// Binds nothing: accepts on the listener it is given, with the settings of
// its start, until a fatal error.
asio::awaitable<errors::Result<void, IncomingError>> accept_loop(std::shared_ptr<Listener> listener,
                                                                 std::shared_ptr<const IncomingContext> context,
                                                                 IncomingSettings settings, std::string address_text) {
    TYRN_LOG_INFO(log_target, "Accepting remote clients at {}", address_text);
    for (;;) {
        // The gate comes before the accept, so while no backend is available new clients wait in
        // the kernel's queue. It is not asked again during a pending accept, which means one
        // client can still get in after the last backend is lost.
        co_await accept_gate(settings);
        auto [code, accepted] = co_await accept_one(*listener);
        if (code) {
            if (code == asio::error::operation_aborted) {
                co_await runtime::yield_now();  // being cancelled: this ends the loop
                continue;
            }
            auto decision = accept_error_policy(code);
            // Only a fatal decision ends the loop. AcceptAgain matches neither test and goes
            // straight to the next round, while AcceptAfter sleeps first.
            if (auto* fatal = std::get_if<AcceptFatal>(&decision)) {
                co_return std::unexpected(std::move(fatal->error));
            }
            if (const auto* after = std::get_if<AcceptAfter>(&decision)) {
                co_await runtime::sleep(after->pause);
            }
            continue;
        }
        // One client that could not be wrapped does not harm the listener, so it is logged and the
        // loop goes on.
        if (!*accepted) {
            TYRN_LOG_WARN(log_target, "Can't process incoming connection: {}", accepted->error());
            continue;
        }
        stats::ConnectionStats client_stats{(*accepted)->peer};
        auto registration = co_await stats::register_client(context->stats, std::move(client_stats));
        // In contrast to a single bad client, a failed registration ends the whole loop, since no
        // session is started without its registration.
        if (!registration) {
            co_return std::unexpected(IncomingError::stats_unreachable());
        }
        start_session(*context, settings, std::move(**accepted), std::move(*registration));
    }
}

using LoopResult = errors::Result<void, IncomingError>;

// Whether the stop was asked for (or its sender is gone).
bool stop_requested(const runtime::watch::Receiver<std::monostate>& shutdown) {
    auto changed = shutdown.has_changed();
    // has_changed fails when the sender is gone, and that counts as a stop too. Otherwise the task
    // could outlive whoever was meant to end it.
    return !changed || *changed;
}

// The accept loop's end as the task's own result.
LoopResult loop_outcome(std::optional<errors::Result<LoopResult, runtime::JoinError>> joined) {
    // The outer optional tells whether there was a task to join, and the inner result whether it
    // ran to its end. Only when both hold is there a result of the loop itself to pass on.
    if (joined && *joined) {
        return std::move(**joined);
    }
    // An empty join is reported as "Task cancelled". A join error supplies its own text, and both
    // are wrapped as accept errors.
    const std::string reason = joined ? joined->error().message() : std::string("Task cancelled");
    return std::unexpected(IncomingError::accept(errors::IoError::custom(errors::IoError::Kind::Other, reason)));
}

}  // namespace

// Covers only the settings that can change while running. The pool, the arena, the handshake limit
// and the relay settings keep their start values, and the listening address is left to
// incoming_task, which may have to bind again.
void apply_parameters(IncomingSettings& settings, IncomingParameters parameters) {
    settings.client_wait_limit = parameters.client_wait_limit;
    settings.tls = std::move(parameters.tls);
    settings.auth_users = std::move(parameters.auth_users);
    settings.user_databases = std::move(parameters.user_databases);
    settings.accept_clients_no_backends = parameters.accept_clients_no_backends;
    settings.relay_mode = parameters.relay_mode;
}

std::shared_ptr<IncomingContext> new_incoming_context(IncomingSettings settings,
                                                      runtime::watch::Receiver<std::monostate> shutdown,
                                                      stats::StatsSender stats) {
    return std::make_shared<IncomingContext>(std::move(settings), std::move(shutdown), std::move(stats));
}

std::string IncomingError::message() const {
    switch (kind_) {
        case Kind::Bind: return fmt::format("Can't bind to {}", address_);
        case Kind::Accept: return "Accepting connection";
        case Kind::StatsUnreachable: return "Statistics unreachable";
    }
    // Reached only if kind_ holds a value outside the enumeration. The switch has no default, so a
    // compiler can warn about a newly added kind.
    return {};
}

std::string listening_address_text(const config::ListeningAddress& address) {
    if (const auto* tcp_address = std::get_if<config::TcpListen>(&address)) {
        return tcp_address->address;
    }
    return connection::unix_path_text(std::get<config::UdsListen>(address).path);
}

AcceptDecision accept_error_policy(const boost::system::error_code& code) {
    // The errno values below have their meaning only in these two categories. The same number from
    // another category would be a different error, so it takes the pause instead.
    const bool system = code.category() == boost::system::system_category() ||
                        code.category() == boost::system::generic_category();
    if (system) {
        switch (code.value()) {
            // These concern a single connection or an interrupted call, so the next accept can
            // follow at once. On Linux, EPERM can come from a firewall rule that refuses the
            // connection.
            case ECONNREFUSED:
            case ECONNRESET:
            case ECONNABORTED:
            case EPIPE:
            case EINTR:
            case EPERM: return AcceptAgain{};
            // EINVAL means, among other things, that the socket is not listening. Trying again on
            // the same socket would not help, so these two end the loop.
            case EACCES:
            case EINVAL: return AcceptFatal{IncomingError::accept(io_error(code))};
            default: break;
        }
    }
    // Whatever is not listed lands here. Running out of file descriptors (EMFILE) is an example:
    // the queued client stays pending, and an immediate retry would fail again and again.
    return AcceptAfter{brief_pause};
}

asio::awaitable<void> accept_gate(const IncomingSettings& settings) {
    if (settings.accept_clients_no_backends) {
        co_return;
    }
    // Remembers that the stop has been logged, so a long outage gives one line at its start and
    // one at its end, not one a second. A gate that finds a backend at once logs nothing.
    bool stopped = false;
    for (;;) {
        if (settings.pool.is_available()) {
            if (stopped) {
                TYRN_LOG_INFO(log_target, "Resuming accepting new clients");
            }
            co_return;
        }
        if (!stopped) {
            stopped = true;
            TYRN_LOG_INFO(log_target, "Stop accepting new clients due to lack of available backends");
        }
        // The pool is polled, so clients may wait up to about a second after a backend has
        // returned.
        co_await runtime::sleep(gate_recheck);
    }
}

asio::awaitable<errors::Result<void, IncomingError>> incoming_task(
    config::ListeningAddress listening_address, std::shared_ptr<IncomingContext> context,
    runtime::mpsc::Receiver<IncomingParameters> parameters) {
    auto shutdown = context->shutdown;
    // A failure of the first bind ends the task with the error. A later bind for a changed address
    // is only logged, because there is still an old listener to fall back on.
    auto bound = co_await bind_listener(listening_address);
    if (!bound) {
        co_return std::unexpected(std::move(bound.error()));
    }
    auto listener = std::make_shared<Listener>(std::move(*bound));
    bool parameters_open = true;
    for (;;) {
        // The loop is a task of its own, stopped and waited for before its
        // listener or settings change (the set aborts it when dropped, too).
        runtime::TaskSet<LoopResult> accepting;
        // The loop gets its own copy of the settings and a share of the listener. Changes to the
        // context therefore reach new clients only through a new loop.
        accepting.spawn(accept_loop(listener, context, context->settings, listening_address_text(listening_address)));
        std::optional<IncomingParameters> update;
        // Once the parameter channel is closed it must be left out of the select. A closed channel
        // is ready at once each time, and the task would restart its accept loop without end.
        if (parameters_open) {
            auto event = co_await runtime::select(shutdown, accepting, parameters);
            // The stop may come with the end of the reload task or of the
            // loop, all ready at once: the stop goes first.
            if (event.index() != 0 && stop_requested(shutdown)) {
                TYRN_LOG_INFO(log_target, "Stop accepting new clients");
                accepting.abort_all();
                (void)co_await accepting.join_next();
                break;
            }
            // The loop ends by itself only through an error, or through a failure of its task.
            // Since a stop has been ruled out above, that outcome becomes the result of this task.
            if (event.index() == 1) {
                co_return loop_outcome(std::move(std::get<1>(event)));
            }
            if (event.index() == 0) {
                TYRN_LOG_INFO(log_target, "Stop accepting new clients");
                accepting.abort_all();
                (void)co_await accepting.join_next();  // its listener is closed with it
                break;
            }
            // Only the parameter event is left at this point. Joining after the abort makes sure
            // that the old loop has let go of its share of the listener before anything is
            // replaced.
            accepting.abort_all();
            (void)co_await accepting.join_next();
            update = std::move(std::get<2>(event));
            if (!update) {
                parameters_open = false;  // the reload task is gone
                continue;
            }
        } else {
            auto event = co_await runtime::select(shutdown, accepting);
            // As in the other branch, a stop that arrives together with the end of the loop wins,
            // and the task then finishes without an error.
            if (event.index() == 1 && !stop_requested(shutdown)) {
                co_return loop_outcome(std::move(std::get<1>(event)));
            }
            TYRN_LOG_INFO(log_target, "Stop accepting new clients");
            accepting.abort_all();
            (void)co_await accepting.join_next();
            break;
        }
        if (update->listening_address != listening_address) {
            // The new address is bound first: a failure keeps the old listener.
            auto rebound = co_await bind_listener(update->listening_address);
            // A failed bind skips only the change of address: the other parameters of the update
            // are still applied below. listening_address keeps the old value, so the next update
            // with the new address tries the bind again.
            if (!rebound) {
                TYRN_LOG_ERROR(log_target, "{}", errors::ErrorChain{rebound.error()});
            } else {
                // The loop's share went with its task, so this drops the last owner. The old
                // socket is closed, and the file of a Unix socket is removed, before the new
                // listener takes its place.
                listener.reset();
                listener = std::make_shared<Listener>(std::move(*rebound));
                listening_address = update->listening_address;
            }
        }
        // Changing the shared settings is possible here because no accept loop is running. The
        // next round starts one with a fresh copy.
        apply_parameters(context->settings, std::move(*update));
        TYRN_LOG_INFO(log_target, "Incoming parameters updated");
    }
    // Reached only by the breaks for a requested stop. The listener is released on return, which
    // also removes the file of a Unix socket.
    co_return errors::Result<void, IncomingError>{};
}

}  // namespace tyrn::incoming_helper
