// The request / put-back round trip through the real pool on 15 workers:
// N requesters each ask for a backend and drop it at once, each with a
// backend of its own; and the hand-off, where N requesters spread over the
// workers share fewer backends, each holding its backend for a moment, so
// that nearly every request waits for a put-back.
#include <atomic>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/pool/pool_run.hpp"
#include "servers_pool/pool/pool_server.hpp"
#include "stats/stats.hpp"

namespace {

using namespace servers_pool;

constexpr std::size_t workers = 15;

config::ServerConfig bench_server(std::uint64_t backends) {
    config::ServerConfig server;
    server.global.cluster = server::Address(server::TcpFixed{*connection::IpSocketAddress::parse("127.0.0.1:1")});
    server.global.tls_client.no_tls = true;
    // Nothing ages or is checked while the benchmark runs.
    server.global.heart_beat_interval = config_reader::Duration::from_secs(3600);
    server.global.lifetime = config_reader::Duration::from_secs(3600);
    server.global.inactive_timeout = config_reader::Duration::from_secs(3600);
    config::ServerConnectionCfg entry;
    entry.username = "bench";
    entry.backends = config::BackendsAmount{0, 0, backends};
    server.connections.push_back(entry);
    return server;
}

// One pool with `backends` idle backends over socket pairs.
struct BenchPool {
    explicit BenchPool(std::uint64_t backends) : runtime(workers) {
        auto started = runtime.block_on([&]() -> boost::asio::awaitable<int> {
            stats::Stats stats = stats::Stats::create();
            stats::StatsSender sender = stats.sender();
            runtime::spawn(stats::stats_actor(std::move(stats)));
            auto [shutdown_tx, shutdown_rx] = runtime::watch::channel<std::monostate>(std::monostate{});
            auto [updates_tx, updates_rx] = runtime::mpsc::bounded<pool::ServersSettingsUpdate>(1);
            shutdown.emplace(std::move(shutdown_tx));
            updates.emplace(std::move(updates_tx));
            // Record ids come from one counter: the pool's one record takes the next.
            const std::uint64_t record_id = pool::next_pool_server_id() + 1;
            auto pool = co_await pool::servers_pool_run(bench_server(backends), {}, std::move(shutdown_rx),
                                                        std::move(updates_rx), sender, false);
            started_pool.emplace(std::move(*pool));
            auto executor = co_await boost::asio::this_coro::executor;
            for (std::uint64_t i = 0; i < backends; ++i) {
                // Registered as the pool registers its backends.
                auto registration = co_await stats::register_backend(
                    sender, stats::ServerState::establishing(*connection::IpSocketAddress::parse("127.0.0.1:1")));
                boost::asio::local::stream_protocol::socket ours(executor), theirs(executor);
                boost::asio::local::connect_pair(ours, theirs);
                peers.push_back(std::move(theirs));
                const auto address = server::Address(
                    server::TcpFixed{*connection::IpSocketAddress::parse("127.0.0.1:1")});
                const auto far = server::Clock::now() + std::chrono::hours(2);
                auto backend = std::make_unique<server::Backend>(server::Backend{
                    .id = server::next_backend_id(),
                    .server_id = record_id,
                    .address = address,
                    .connection_address = *connection::IpSocketAddress::parse("127.0.0.1:1"),
                    .stream = connection::ConnectionStream(std::move(ours)),
                    .cancel_key = std::nullopt,
                    .user = server::make_shared_text("bench"),
                    .database = server::make_shared_text("bench"),
                    .server_version = server::make_shared_text("15"),
                    .registration = std::move(*registration),
                    .up_down = cluster::UpDownReporter(address, cluster::UpDownSender(up_down.first)),
                    .lifetime_deadline = far,
                    .last_use = server::Clock::now(),
                    .idle_expiration = far,
                    .settings = {},
                });
                pool::PutBackSender put_back = started_pool->handle.put_back();
                (void)put_back.send(pool::PutBackend(std::move(backend), false, false));
            }
            // Every backend placed before a requester can miss: a miss below
            // `max` would try to open a connection to nowhere.
            std::vector<pool::PooledBackend> placed;
            const auto user = server::make_shared_text("bench");
            while (placed.size() < backends) {
                runtime::AbortHandle none;
                if (auto taken = started_pool->handle.take_through_lane(pool::BackendRequestKind::read_write(), user,
                                                                        user, none)) {
                    placed.push_back(std::move(*taken));
                } else {
                    co_await runtime::sleep(std::chrono::milliseconds(1));
                }
            }
            co_return 0;
        });
        (void)started;
    }

    ~BenchPool() {
        (void)shutdown->send(std::monostate{});
        runtime.block_on([&]() -> boost::asio::awaitable<int> {
            (void)co_await started_pool->actor.join();
            co_return 0;
        });
        peers.clear();
        runtime.shutdown(std::chrono::seconds(5));
    }

    runtime::Runtime runtime;
    std::optional<runtime::watch::Sender<std::monostate>> shutdown;
    std::optional<runtime::mpsc::Sender<pool::ServersSettingsUpdate>> updates;
    std::optional<pool::PoolStarted> started_pool;
    std::vector<boost::asio::local::stream_protocol::socket> peers;
    std::pair<cluster::UpDownSender, cluster::UpDownReceiver> up_down =
        runtime::mpsc::unbounded<cluster::UpDownReport>();
};

// Asks for a backend `trips` times; with `hold`, keeps each for one yield, as
// a short transaction would. Dropping the handle puts the backend back.
boost::asio::awaitable<std::uint64_t> requester(pool::PoolHandle pool, std::uint64_t trips, bool hold) {
    const auto user = server::make_shared_text("bench");
    std::uint64_t done = 0;
    for (std::uint64_t i = 0; i < trips; ++i) {
        auto backend = co_await pool.request_backend(pool::BackendRequestKind::read_write(), user, user,
                                                     runtime::AbortHandle());
        if (backend) {
            ++done;
            if (hold) {
                co_await runtime::yield_now();
            }
        }
    }
    co_return done;
}

// Runs `state.range(0)` requesters, spread over the workers, against a pool
// of `state.range(1)` backends, and reports their round trips per second.
void run_requesters(benchmark::State& state, bool hold) {
    const auto requesters = static_cast<std::uint64_t>(state.range(0));
    const auto backends = static_cast<std::uint64_t>(state.range(1));
    const std::uint64_t trips = 200'000 / requesters;
    BenchPool bench(backends);
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto done = bench.runtime.block_on([&]() -> boost::asio::awaitable<std::uint64_t> {
            std::vector<runtime::JoinHandle<std::uint64_t>> tasks;
            tasks.reserve(requesters);
            for (std::uint64_t i = 0; i < requesters; ++i) {
                tasks.push_back(runtime::spawn_balanced(requester(bench.started_pool->handle, trips, hold)));
            }
            std::uint64_t sum = 0;
            for (auto& task : tasks) {
                auto joined = co_await task.join();
                sum += joined ? *joined : 0;
            }
            co_return sum;
        });
        total += done ? *done : 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_RequestPutBackRoundTrip(benchmark::State& state) { run_requesters(state, false); }

void BM_HandOffToWaiters(benchmark::State& state) { run_requesters(state, true); }

// Arguments: requesters, backends.
BENCHMARK(BM_HandOffToWaiters)
    ->Args({100, 20})
    ->Args({1000, 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// Arguments: requesters, backends.
BENCHMARK(BM_RequestPutBackRoundTrip)
    ->Args({100, 100})
    ->Args({1000, 1000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace
