// Server instances: batches of connection attempts, and the establishing
// task that runs each attempt with its retries.
#include "servers_pool/server/instance.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "servers_pool/back_off/back_off.hpp"
#include "servers_pool/randomness/spread.hpp"
#include "servers_pool/server/establish.hpp"
#include "servers_pool/server/resolve.hpp"
#include "stats/types.hpp"

namespace servers_pool::server {

namespace {

constexpr const char* log_target = "servers_pool::server::instance";
constexpr double lifetime_spread = 0.2;

// Now plus `duration`, or the far future when that cannot be represented.
Instant deadline_after(runtime::Duration duration) { return runtime::saturating_add(Clock::now(), duration); }

// Everything one establishing task needs; built by the run.
struct AttemptInputs {
    // Names the attempt in the table of running attempts and later becomes the id of the backend
    // itself.
    std::uint64_t backend_id;
    std::uint64_t server_id;
    // Moves into the backend on success; on the other paths it ends with these inputs.
    stats::BackendRegistration registration;
    ConnectParams params;
    std::string server_name;
    config::tls::BackendTlsConnector tls;
    back_off::BackOffConfig back_off;
    async_rate_limit::RateLimiter rate_limiter;
    // The configured address, used for logs, reports and the finished backend's server. The
    // resolved one, which the stream connects to, is in `params.address`.
    Address address;
    SharedText user;
    SharedText database;
    // Fixed before the task starts, so waiting for the rate limiter and for retries uses up part
    // of the lifetime.
    Instant lifetime_deadline;
    SharedState state;
    AbortReceiver abort;
    pool::PutBackSender put_back;
    cluster::UpDownSender up_down;
    cluster::SharedDownMarks down_marks;
};

struct Connected {
    EstablishedConnection connection;
};
struct Failed {
    ServerEstablishError error;
};
// No result and no error to report: an abort signal, a cancelled attempt, or a retry task that
// ended without an outcome.
struct Aborted {};
using Outcome = std::variant<Connected, Failed, Aborted>;

// What the retries of one attempt use; owned by the task that runs them.
struct RetryInputs {
    std::string server_name;
    Address address;
    ConnectParams params;
    config::tls::BackendTlsConnector tls;
    back_off::BackOffConfig back_off;
    cluster::UpDownSender up_down;
    cluster::SharedDownMarks down_marks;
};

// Attempts under the back-off until one succeeds or the back-off gives up.
// Every attempt reports the server: up on success, down on a failure, except
// a login the server refused (a wrong password is the entry's fault, not the
// server's, and must not stop other entries' clients).
boost::asio::awaitable<Outcome> retry_loop(RetryInputs inputs) {
    // One reporter serves all attempts of the loop and is also lent to `establish_backend`.
    cluster::UpDownReporter reporter(inputs.address, inputs.up_down, inputs.down_marks);
    back_off::BackOff back_off = back_off::new_back_off(inputs.back_off);
    for (;;) {
        auto opened = co_await establish_backend(inputs.server_name, inputs.address, inputs.params, reporter,
                                                 inputs.tls);
        if (opened) {
            reporter.report_server_up();
            co_return Connected{std::move(*opened)};
        }
        // Cancelled (a shutdown, an abort): the failure says nothing of the server.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            co_return Aborted{};
        }
        // A refused login is left out of the report only; it still goes to the back-off below like
        // other failures. This has to be read before the error is moved from.
        if (!opened.error().is_refused_login()) {
            reporter.report_server_down();
        }
        // The error moves into the back-off, which hands one back in `GiveUp` when there are to be
        // no more attempts; that is the one the caller logs.
        auto decision = back_off::back_off_next(back_off, std::move(opened.error()));
        if (auto* give_up = std::get_if<back_off::GiveUp>(&decision)) {
            co_return Failed{std::move(give_up->error)};
        }
        // A decision that is neither `GiveUp` nor `Wait` starts the next attempt at once.
        if (const auto* wait = std::get_if<back_off::Wait>(&decision)) {
            // A back-off of centuries sleeps until the far future, never past it.
            co_await runtime::sleep_until(deadline_after(wait->duration));
        }
    }
}

// The retries, run as a task of their own and raced against the abort
// signal; an abort drops whatever is in progress.
boost::asio::awaitable<Outcome> establish_with_retry(AttemptInputs& inputs) {
    // Copies, not moves: `establish_backend_task` still needs the address, the parameters and the
    // reporting handles from `inputs` once the retries are over.
    RetryInputs retry{inputs.server_name, inputs.address, inputs.params,    inputs.tls,
                      inputs.back_off,    inputs.up_down, inputs.down_marks};
    auto attempt = runtime::spawn(retry_loop(std::move(retry)));
    // The index of the result follows the order of the arguments: 0 is the abort channel, 1 the
    // retry task.
    auto first = co_await runtime::select(inputs.abort, attempt);
    if (first.index() == 0) {
        // A value is a real abort. An empty result only says that the sending half was destroyed,
        // which must not kill a connection in progress, so that case waits for the task below.
        if (std::get<0>(first).has_value()) {
            attempt.abort();
            co_return Aborted{};
        }
        // The sender is gone without a signal: stop watching.
        auto joined = co_await attempt.join();
        co_return joined ? std::move(*joined) : Outcome(Aborted{});
    }
    auto& joined = std::get<1>(first);
    // The join is empty when the task ended without returning an outcome, which is treated as an
    // abort.
    co_return joined ? std::move(*joined) : Outcome(Aborted{});
}

// Carries one attempt from the rate limiter through the retries to the pool actor. The attempt is
// registered before this task starts, so it can be aborted while it still waits for its turn; the
// signal is looked at once `establish_with_retry` runs. All the inputs are held by value because
// the task is detached and can outlive the call that spawned it.
boost::asio::awaitable<void> establish_backend_task(AttemptInputs inputs) {
    co_await inputs.rate_limiter.acquire();
    Outcome outcome = co_await establish_with_retry(inputs);
    // Counted from before it leaves `connecting` until the pool actor has
    // placed it, so that the server never opens more than `max` meanwhile.
    ArrivalMark arrival(inputs.state);
    // Asked before the outcome is looked at: an attempt that was called off is dropped even when
    // it connected, and the new connection closes along with `outcome`.
    const bool gone = remove_connection_attempt(*inputs.state, inputs.backend_id);
    if (gone) {
        TYRN_LOG_DEBUG(log_target, "Aborting connection attempt to {}", inputs.address);
        co_return;
    }
    if (std::holds_alternative<Aborted>(outcome)) {
        TYRN_LOG_INFO(log_target, "Connection to {} aborted", inputs.address);
        co_return;
    }
    if (auto* failed = std::get_if<Failed>(&outcome)) {
        TYRN_LOG_ERROR(log_target, "Unable to establish connection to {} (user {}, db {}): {}", inputs.address,
                       *inputs.user, *inputs.database, errors::ErrorChain{failed->error});
        co_return;
    }
    // Refers into `outcome`, whose stream and version are moved out below; `outcome` has to stay
    // in place until the backend is built.
    auto& connection = std::get<Connected>(outcome).connection;
    // The address the stream is connected to, as the statistics show it.
    const connection::ConnectionAddress connected_to = inputs.params.address;
    // `last_use` is empty since no client has used it yet; the heart beat reads that as "just
    // now". The idle expiration equals the lifetime deadline, so the inactivity limit applies only
    // from the first return through `return_backend`.
    auto backend = std::make_unique<Backend>(Backend{
        .id = inputs.backend_id,
        .server_id = inputs.server_id,
        .address = inputs.address,
        .connection_address = connected_to,
        .stream = std::move(connection.stream),
        .cancel_key = connection.cancel_key,
        .user = inputs.user,
        .database = inputs.database,
        .server_version = std::move(connection.server_version),
        .registration = std::move(inputs.registration),
        .up_down = cluster::UpDownReporter(inputs.address, inputs.up_down, inputs.down_marks),
        .lifetime_deadline = inputs.lifetime_deadline,
        .last_use = std::nullopt,
        .idle_expiration = inputs.lifetime_deadline,
    });
    mark_backend_waiting(*backend);
    // A fresh connection has no request running, nothing to reset and no replies owed, so all
    // flags are false and the count is zero.
    pool::PutBackend put{std::move(backend), false, false, 0, false};
    // The mark travels with the message; left in this coroutine, it would end here, possibly
    // before the actor has taken the backend in.
    put.arrival = std::move(arrival);
    (void)inputs.put_back.send(std::move(put));  // a closed channel closes the backend
}

}  // namespace

// Raises the current count by the demand, holds the result between `min` and `max`, and returns
// the difference. With 3 open, 5 wanted, a minimum of 2 and a maximum of 6, the sum 8 is cut to 6
// and 3 are started. With none open and none wanted, the same limits start 2.
std::uint64_t connections_to_start(std::uint64_t current, std::uint64_t wanted, std::uint64_t min, std::uint64_t max) {
    // Compares by subtraction because adding first could wrap around to a small number; a sum too
    // large to hold becomes the largest value, which `max` then cuts.
    const std::uint64_t sum = wanted > std::numeric_limits<std::uint64_t>::max() - current
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : current + wanted;
    // The maximum is applied last and so wins over a larger minimum.
    const std::uint64_t target = std::min(std::max(sum, min), max);
    // A server already above its maximum gets 0; unsigned subtraction would wrap here.
    return target > current ? target - current : 0;
}

// Divides the read-only demand evenly, rounding down, but asks each replica for at least one: 7
// over 3 replicas gives 2 each, and 1 over 3 gives 1 each. Without replicas the whole demand is
// returned, which also avoids dividing by zero.
std::uint64_t replica_share(std::uint64_t read_only, std::uint64_t replicas) {
    return replicas == 0 ? read_only : std::max<std::uint64_t>(read_only / replicas, 1);
}

// Resolves the host once for the whole batch, then registers and detaches one task per connection.
// It returns when the tasks are started, not when they are connected; their results reach the pool
// through `put_back`. A failed resolution starts none.
boost::asio::awaitable<void> server_instance_run(const pool::PoolServer& record, const ServerShared& server,
                                                 std::uint64_t count) {
    const Address address = server.address();
    // Derived from the configured address, since the resolved endpoint no longer carries the host
    // name.
    const std::string server_name = tls_server_name(address);
    const auto& settings = record.settings;
    const auto resolution_limit = settings.global.host_resolution_timeout.to_nanoseconds();
    auto resolved = co_await runtime::timeout_at(deadline_after(resolution_limit), resolve_server_address(address));
    // Two layers: an empty outer result is the time-out, an error inside it is the resolver's own
    // failure.
    if (!resolved) {
        TYRN_LOG_ERROR(log_target, "Host name \"{}\" resolution timed out", address);
        co_return;
    }
    if (!*resolved) {
        TYRN_LOG_ERROR(log_target, "Unable to resolve a hostname \"{}\": {}", address,
                       errors::ErrorChain{resolved->error()});
        co_return;
    }
    const connection::ConnectionAddress endpoint = **resolved;
    const auto& entry = settings.connection;
    if (!record.put_back) {
        co_return;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t id = next_backend_id();
        std::optional<stats::BackendRegistration> registration;
        if (record.stats) {
            auto registered = co_await stats::register_backend(*record.stats,
                                                               stats::ServerState::establishing(endpoint));
            if (registered) {
                registration.emplace(std::move(*registered));
            }
        }
        // Ends the batch, as no backend is built without a registration. Attempts already spawned
        // by earlier rounds keep running.
        if (!registration) {
            TYRN_LOG_ERROR(log_target, "Unable to obtain a backend registration handle: {}",
                           stats::StatsTerminated().message());
            co_return;
        }
        // Drawn inside the loop, so that connections opened together do not all reach the end of
        // their lifetime together.
        const auto lifetime = randomness::spread(settings.global.lifetime.to_nanoseconds(), lifetime_spread);
        auto [abort_tx, abort_rx] = runtime::oneshot::channel<std::monostate>();
        // Has to come before the spawn: the task removes this entry when it finishes, and takes a
        // missing one as a sign that it was called off.
        register_connection_attempt(*server.state(), id, std::move(abort_tx));
        AttemptInputs inputs{
            .backend_id = id,
            .server_id = record.id,
            .registration = std::move(*registration),
            .params = ConnectParams{endpoint, entry.username, entry.options, entry.database, entry.password},
            .server_name = server_name,
            .tls = settings.tls,
            .back_off = settings.back_off,
            .rate_limiter = settings.rate_limiter,
            .address = address,
            .user = record.user,
            .database = record.database,
            .lifetime_deadline = deadline_after(lifetime),
            .state = server.state(),
            .abort = std::move(abort_rx),
            .put_back = *record.put_back,
            .up_down = record.up_down,
            .down_marks = record.down_marks,
        };
        runtime::spawn(establish_backend_task(std::move(inputs)));  // detached
    }
    TYRN_LOG_DEBUG(log_target, "Enqueue {} connections to {} (user {}, db {})", count, address, *record.user,
                   *record.database);
}

// Returns the number of attempts asked for; whether they connect is known only later. The count is
// taken from the server's state at the time of the call, so earlier attempts lower what is started
// now.
boost::asio::awaitable<std::uint64_t> start_instance_connections(const pool::PoolServer& record,
                                                                 const ServerShared& server, std::uint64_t wanted) {
    const auto& backends = record.settings.connection.backends;
    const std::uint64_t count = connections_to_start(server_counts(server), wanted, backends.min, backends.max);
    if (count == 0) {
        co_return 0;
    }
    co_await server_instance_run(record, server, count);
    co_return count;
}

// Fills a server up to its initial size, whatever the demand: with 2 counted and an initial size
// of 5 it starts 3. The early return also keeps the unsigned subtraction from wrapping.
boost::asio::awaitable<void> start_new_instance(const pool::PoolServer& record, const ServerShared& server) {
    const std::uint64_t current = server_counts(server);
    const std::uint64_t initial = record.settings.connection.backends.initial;
    if (current >= initial) {
        co_return;
    }
    co_await server_instance_run(record, server, initial - current);
}

// Sends read-write demand to the primary and shares read-only demand among the replicas; without
// replicas the primary takes both. With 2 read-write, 7 read-only and 3 replicas, each server is
// asked for 2. The servers are handled one after another, and each applies its own limits, so the
// sum returned can be below or above the demand.
boost::asio::awaitable<std::uint64_t> add_server_connections(pool::PoolServer& record, std::uint64_t read_write,
                                                             std::uint64_t read_only) {
    if (!record.put_back) {
        co_return 0;
    }
    if (record.replicas.empty()) {
        co_return co_await start_instance_connections(record, record.primary, read_write + read_only);
    }
    const std::uint64_t share = replica_share(read_only, record.replicas.size());
    std::uint64_t started = 0;
    // The loop keeps references into the map while it waits, so entries must not be removed from
    // `replicas` until it ends.
    for (const auto& [address, replica] : record.replicas) {
        started += co_await start_instance_connections(record, replica, share);
    }
    started += co_await start_instance_connections(record, record.primary, read_write);
    co_return started;
}

}  // namespace servers_pool::server
