#pragma once
// A running pool on a runtime of its own, for the pool's integration tests:
// a small driver that requests backends, runs queries on them and puts them
// back with the marks a relay would set.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/pool/pool_run.hpp"
#include "servers_pool/server/shared.hpp"
#include "stats/stats.hpp"
#include "testkit/postgres_env.hpp"

namespace servers_pool::testing {

// One connection entry for `user`, with `initial`/`min`/`max`.
config::ServerConnectionCfg entry(std::string user, std::optional<std::string> password, std::uint64_t initial = 1,
                                  std::uint64_t min = 0, std::uint64_t max = 4);

// A `server` record for the scratch PostgreSQL (TCP, fixed address), without TLS.
config::ServerConfig pg_server(const testkit::PostgresEnv& env, std::vector<config::ServerConnectionCfg> entries);

// The replies to one simple query: the readiness byte of its ReadyForQuery,
// the first column of its first row, and the first error's SQLSTATE.
struct QueryOutcome {
    char readiness = 0;
    std::optional<std::string> value;
    std::optional<std::string> error;
};

// Sends the query on `backend` and reads every reply up to its ReadyForQuery.
boost::asio::awaitable<QueryOutcome> exec_on(pool::PooledBackend& backend, const std::string& sql);

// Looks at the lane every millisecond until `done`, and counts in `found`
// the looks that saw a backend idle while a live request waited.
runtime::JoinHandle<int> count_idle_beside_waiters(server::SharedState lane, std::atomic<bool>& done,
                                                   std::atomic<int>& found);

// Waits up to 10 s for the lane to hold `backends` idle backends and no
// waiter: "all idle", or "not all idle".
boost::asio::awaitable<std::string> all_idle(server::SharedState lane, std::size_t backends);

class PoolHarness {
public:
    explicit PoolHarness(config::ServerConfig server, back_off::BackOffConfig back_off = {}, bool load_balancer = false,
                         cluster::VintrelJoin join = cluster::vintrel_init);
    ~PoolHarness();

    // Runs `make()` on the runtime and gives its result.
    template <typename F>
    auto run(F make) {
        auto result = runtime_.block_on(std::move(make));
        if (!result) throw std::runtime_error(result.error().message());
        return std::move(*result);
    }

    // A backend for (user, database), within `limit`.
    errors::Result<pool::PooledBackend, pool::ObtainError> request(
        const std::string& user, const std::string& database,
        pool::BackendRequestKind kind = pool::BackendRequestKind::read_write(),
        std::chrono::seconds limit = std::chrono::seconds(20));

    // Sends the query and reads every reply up to its ReadyForQuery.
    QueryOutcome exec(pool::PooledBackend& backend, const std::string& sql);
    // Sends the query without reading anything.
    void send_only(pool::PooledBackend& backend, const std::string& sql);

    // Sends a settings update to the pool actor.
    void update(pool::ServersSettingsUpdate update);

    // The statistics' backend states now.
    std::vector<stats::ServerState> servers();

    // Polls `condition` on the test thread until it holds or `limit` passes.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::seconds limit = std::chrono::seconds(20));

    pool::PoolHandle& handle() { return started_->handle; }
    runtime::Runtime& runtime() { return runtime_; }

    // Stops the pool (the shutdown watch) and waits for the actor.
    void stop();

private:
    runtime::Runtime runtime_;
    std::optional<stats::StatsHandle> stats_handle_;
    std::optional<runtime::watch::Sender<std::monostate>> shutdown_;
    std::optional<runtime::mpsc::Sender<pool::ServersSettingsUpdate>> updates_;
    std::optional<pool::PoolStarted> started_;
};

}  // namespace servers_pool::testing
