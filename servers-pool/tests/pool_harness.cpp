// The pool test driver: a runtime with a statistics actor and a pool.
#include "pool_harness.hpp"

#include <thread>

#include "connection/address.hpp"
#include "protocol/load.hpp"
#include "protocol/writers.hpp"
#include "runtime/time.hpp"

namespace servers_pool::testing {

// The database stays unset here; pg_server fills it in.
config::ServerConnectionCfg entry(std::string user, std::optional<std::string> password, std::uint64_t initial,
                                  std::uint64_t min, std::uint64_t max) {
    config::ServerConnectionCfg cfg;
    cfg.username = std::move(user);
    cfg.password = std::move(password);
    cfg.backends = config::BackendsAmount{initial, min, max};
    return cfg;
}

config::ServerConfig pg_server(const testkit::PostgresEnv& env, std::vector<config::ServerConnectionCfg> entries) {
    config::ServerConfig server;
    const std::string text = env.host + ":" + std::to_string(env.port);
    server.global.cluster = server::Address(server::TcpFixed{*connection::IpSocketAddress::parse(text)});
    server.global.tls_client.no_tls = true;
    for (auto& e : entries) {
        // An entry that names its own database keeps it.
        if (!e.database) e.database = env.database;
    }
    server.connections = std::move(entries);
    return server;
}

// Blocks until the pool has started, so a constructed harness can be used at once. The statistics
// actor comes first because the pool is given its sender.
PoolHarness::PoolHarness(config::ServerConfig server, back_off::BackOffConfig back_off, bool load_balancer,
                         cluster::VintrelJoin join)
    : runtime_(4) {
    run([&]() -> boost::asio::awaitable<int> {
        stats::Stats stats = stats::Stats::create();
        stats::StatsSender sender = stats.sender();
        // The sender and the handle have to be taken before the next line moves the statistics
        // into their actor.
        stats_handle_.emplace(stats);
        runtime::spawn(stats::stats_actor(std::move(stats)));
        auto [shutdown_tx, shutdown_rx] = runtime::watch::channel<std::monostate>(std::monostate{});
        // There is room for one update, so a further one waits until the pool has taken the one
        // before.
        auto [updates_tx, updates_rx] = runtime::mpsc::bounded<pool::ServersSettingsUpdate>(1);
        shutdown_.emplace(std::move(shutdown_tx));
        updates_.emplace(std::move(updates_tx));
        auto started = co_await pool::servers_pool_run(std::move(server), back_off, std::move(shutdown_rx),
                                                       std::move(updates_rx), sender, load_balancer, std::move(join));
        // Throwing here keeps a test from going on with started_ empty.
        if (!started) {
            throw std::runtime_error("pool start-up failed");
        }
        started_.emplace(std::move(*started));
        co_return 0;
    });
}

// stop runs a coroutine on the runtime to wait for the pool, so it has to come before the
// runtime's own shutdown.
PoolHarness::~PoolHarness() {
    stop();
    runtime_.shutdown(std::chrono::seconds(5));
}

// Signals the shutdown, then waits for the pool actor to end. It may be called by a test and again
// by the destructor.
void PoolHarness::stop() {
    if (!started_ || !shutdown_) {
        return;
    }
    (void)shutdown_->send(std::monostate{});
    run([&]() -> boost::asio::awaitable<int> {
        (void)co_await started_->actor.join();
        co_return 0;
    });
    // The empty sender marks the harness as stopped, so a second call returns at the top instead
    // of joining the same actor again.
    shutdown_.reset();
}

errors::Result<pool::PooledBackend, pool::ObtainError> PoolHarness::request(const std::string& user,
                                                                            const std::string& database,
                                                                            pool::BackendRequestKind kind,
                                                                            std::chrono::seconds limit) {
    return run([&]() -> boost::asio::awaitable<errors::Result<pool::PooledBackend, pool::ObtainError>> {
        auto asked = handle().request_backend(kind, server::make_shared_text(user), server::make_shared_text(database),
                                              runtime::AbortHandle());
        auto got = co_await runtime::timeout(limit, std::move(asked));
        // An empty outer result means the limit ran out, which is turned into the pool's own
        // timeout error. Otherwise the inner result is passed on, and it may itself be an error of
        // the pool.
        if (!got) {
            co_return std::unexpected(pool::ObtainError(pool::ObtainTimeout{runtime::Elapsed(), limit}));
        }
        co_return std::move(*got);
    });
}

// Leaves the answer unread, so that a test can give back a backend in the middle of a request.
void PoolHarness::send_only(pool::PooledBackend& backend, const std::string& sql) {
    run([&]() -> boost::asio::awaitable<int> {
        // A query message adds six bytes to the text: the type, a four-byte length and the closing
        // zero. The 16 extra bytes cover that: SELECT 1 needs 14 of 24.
        std::vector<std::byte> buffer(sql.size() + 16);
        auto length = protocol::write_query_message(buffer, sql);
        auto sent = co_await backend.stream().write_all(boost::asio::buffer(buffer.data(), *length));
        if (!sent) throw std::runtime_error("send failed: " + sent.error().message());
        // The marks are set only after the send succeeded. The handle's destructor passes them on,
        // so the pool learns that an answer is still due.
        backend.request_running = true;
        backend.owed_ready_for_query += 1;
        co_return 0;
    });
}

QueryOutcome PoolHarness::exec(pool::PooledBackend& backend, const std::string& sql) {
    return run([&]() -> boost::asio::awaitable<QueryOutcome> { co_return co_await exec_on(backend, sql); });
}

// The flag and the counter are captured by reference, so the caller must set done and join this
// task before they go out of scope.
runtime::JoinHandle<int> count_idle_beside_waiters(server::SharedState lane, std::atomic<bool>& done,
                                                   std::atomic<int>& found) {
    return runtime::spawn_balanced([lane, &done, &found]() -> boost::asio::awaitable<int> {
        while (!done.load()) {
            const server::LaneCounts counts = server::lane_counts(*lane);
            // Both counts come from one call. Each sample that finds both above zero adds one, so
            // a state that lasts several milliseconds can be counted more than once; tests should
            // compare with zero.
            if (counts.idle > 0 && counts.waiters > 0) {
                found.fetch_add(1);
            }
            co_await runtime::sleep(std::chrono::milliseconds(1));
        }
        co_return 0;
    });
}

// Polls up to 2000 times with 5 ms between, about ten seconds, because backends return to the lane
// some time after their handles are dropped. The idle count must match exactly.
boost::asio::awaitable<std::string> all_idle(server::SharedState lane, std::size_t backends) {
    for (int i = 0; i < 2000; ++i) {
        const server::LaneCounts counts = server::lane_counts(*lane);
        if (counts.idle == backends && counts.waiters == 0) {
            co_return std::string("all idle");
        }
        co_await runtime::sleep(std::chrono::milliseconds(5));
    }
    co_return std::string("not all idle");
}

// Sends one query and reads up to its ReadyForQuery, so that after a normal end no part of the
// answer is left for the next user of the backend. A failed send or load returns early with the
// error text.
boost::asio::awaitable<QueryOutcome> exec_on(pool::PooledBackend& backend, const std::string& sql) {
    {
        QueryOutcome outcome;
        std::vector<std::byte> buffer(65536);
        auto length = protocol::write_query_message(buffer, sql);
        auto sent = co_await backend.stream().write_all(boost::asio::buffer(buffer.data(), *length));
        if (!sent) {
            outcome.error = "send: " + sent.error().message();
            co_return outcome;
        }
        for (;;) {
            // Each message overwrites the buffer that held the query and the message before it, so
            // whatever is kept must be copied out.
            auto loaded = co_await protocol::load_backend_message(backend.stream(), buffer);
            if (!loaded) {
                outcome.error = "load: " + loaded.error().message();
                co_return outcome;
            }
            const auto* body = reinterpret_cast<const char*>(buffer.data());
            switch (loaded->kind) {
                case protocol::BackendMessageKind::DataRow:
                    // Only the first value is kept. A row starts with a two-byte column count and
                    // the four-byte length of its first column, hence the six bytes: 00 01 00 00
                    // 00 04 is followed by the four characters of 1000.
                    if (!outcome.value && loaded->body_length >= 6) {
                        // Going through an unsigned byte keeps values from 0x80 up from turning
                        // negative before the shifts.
                        const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(body[i]); };
                        const std::int32_t len = static_cast<std::int32_t>(at(2) << 24 | at(3) << 16 | at(4) << 8 |
                                                                           at(5));
                        // A NULL column has length -1 and leaves the value unset.
                        if (len >= 0) outcome.value = std::string(body + 6, static_cast<std::size_t>(len));
                    }
                    break;
                case protocol::BackendMessageKind::ErrorResponse:
                    // The loop goes on after an error, because the server still sends
                    // ReadyForQuery after it.
                    if (!outcome.error) {
                        // Find the 'C' field.
                        std::string_view fields(body, loaded->body_length);
                        std::size_t at = 0;
                        // Each field is a code byte and a text ending in zero; a lone zero ends
                        // the list. With SERROR, zero, C42601, zero, the C is at 7 and the zero at
                        // 13, so substr(8, 5) gives 42601.
                        while (at < fields.size() && fields[at] != '\0') {
                            const char code = fields[at];
                            const std::size_t end = fields.find('\0', at + 1);
                            if (code == 'C') outcome.error = std::string(fields.substr(at + 1, end - at - 1));
                            at = end + 1;
                        }
                    }
                    break;
                case protocol::BackendMessageKind::ReadyForQuery: outcome.readiness = body[0]; co_return outcome;
                default: break;
            }
        }
    }
}

// Returns once the update is in the channel, not once the pool has applied it, so tests have to
// wait for the effect.
void PoolHarness::update(pool::ServersSettingsUpdate update) {
    run([&]() -> boost::asio::awaitable<int> {
        (void)co_await updates_->send(std::move(update));
        co_return 0;
    });
}

std::vector<stats::ServerState> PoolHarness::servers() {
    return run([&]() -> boost::asio::awaitable<std::vector<stats::ServerState>> {
        stats::StatsHandle handle = *stats_handle_;
        // The refresh is awaited first; otherwise the list could be older than the call.
        co_await handle.update();
        co_return handle.servers();
    });
}

// Sleeps on the calling thread, so it belongs in the test body and not in a coroutine, where it
// would block a worker.
bool PoolHarness::eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look catches a change during the final sleep, and makes sure the condition is tried
    // even with a limit of zero.
    return condition();
}

}  // namespace servers_pool::testing
