#pragma once
// Pool start-up: turns the `server` settings into a running pool.
//
//   auto started = co_await servers_pool_run(server, back_off, shutdown_rx, updates_rx, stats_tx, load_balancer);
//   started->handle;   // PoolHandle for the client side
//   started->actor;    // join handle: ends when the shutdown watch fires
//
// It finds the primary, builds the outgoing TLS connectors and one server
// record per connection entry, starts each record's initial connections
// (without waiting for them to open) and spawns the pool actor. A fixed
// server `address`, a Patroni cluster (start-up waits until discovery
// finds its primary) and a vintrel cluster (start-up joins it with `join`
// and waits for its first primary; "vintrel is stopped!" when the cluster
// side ends first) are served. A stop asked for meanwhile ends the wait with
// StartInterrupted.

#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/pool/pool_errors.hpp"
#include "servers_pool/pool/pool_handle.hpp"
#include "servers_pool/pool/settings_update.hpp"
#include "stats/stats.hpp"

namespace servers_pool::pool {

using ShutdownReceiver = runtime::watch::Receiver<std::monostate>;
using PoolActorResult = errors::Result<void, PoolActorError>;

struct PoolStarted {
    PoolHandle handle;
    runtime::JoinHandle<PoolActorResult> actor;
};

boost::asio::awaitable<errors::Result<PoolStarted, PoolStartError>> servers_pool_run(
    config::ServerConfig server, back_off::BackOffConfig back_off, ShutdownReceiver shutdown,
    runtime::mpsc::Receiver<ServersSettingsUpdate> settings_updates, std::optional<stats::StatsSender> stats,
    bool load_balancer, cluster::VintrelJoin join = cluster::vintrel_init);

}  // namespace servers_pool::pool
