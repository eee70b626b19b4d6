// Pool start-up: primary, connectors, server records, channels, actor.
#include "servers_pool/pool/pool_run.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"
#include "servers_pool/server/instance.hpp"
#include "pool_state.hpp"

namespace servers_pool::pool {

namespace {

// Brings a pool up and hands back its handle and actor task. It creates the channels, initialises
// the cluster, finds the primary, builds the TLS connectors and makes one server record for each
// configured connection. All of this then moves into a PoolState owned by a spawned actor, which
// shares channels, flags and the lane board with the handle and the records. A failure or a
// shutdown during the cluster steps, or a TLS error, returns early, before any record exists.
constexpr const char* log_target = "servers_pool::pool";

// Gives "None" without a set, "Some({})" for an empty one, and "Some({a, b})" for two addresses
// whose debug texts are a and b.
std::string replica_list_text(const std::optional<ReplicaSet>& replicas) {
    if (!replicas) {
        return "None";
    }
    std::string text = "Some({";
    bool first = true;
    for (const auto& address : *replicas) {
        text += first ? "" : ", ";
        text += address.debug_text();
        first = false;
    }
    return text + "})";
}

}  // namespace

boost::asio::awaitable<errors::Result<PoolStarted, PoolStartError>> servers_pool_run(
    config::ServerConfig server, back_off::BackOffConfig back_off, ShutdownReceiver shutdown,
    runtime::mpsc::Receiver<ServersSettingsUpdate> settings_updates, std::optional<stats::StatsSender> stats,
    bool load_balancer, cluster::VintrelJoin join) {
    using Failed = std::unexpected<PoolStartError>;
    // Created ahead of the records because each record takes a copy of the put-back and up-down
    // senders. The originals move into the state at the end.
    auto [put_back_tx, put_back_rx] = runtime::mpsc::unbounded<PutBackend>();
    auto [request_tx, request_rx] = runtime::mpsc::bounded<BackendRequest>(request_channel_capacity);
    auto [up_down_tx, up_down_rx] = runtime::mpsc::unbounded<cluster::UpDownReport>();
    // One set of marks shared by the records and the actor, so a mark made by one is seen by the
    // others.
    auto down_marks = std::make_shared<cluster::DownMarks>();

    // The result has two layers: an empty optional means shutdown came first, while an inner error
    // means the cluster step itself failed. find_primary_until below is read the same way.
    auto initialised = co_await cluster::cluster_init_until(server.global.cluster, std::move(join), shutdown);
    if (!initialised) {
        co_return Failed(StartInterrupted{});
    }
    if (!*initialised) {
        co_return Failed(PoolSetupError::cluster(std::move(initialised->error())));
    }
    auto cluster = std::move(**initialised);
    auto found = co_await cluster::find_primary_until(cluster, shutdown);
    if (!found) {
        co_return Failed(StartInterrupted{});
    }
    if (!*found) {
        co_return Failed(std::move(found->error()));
    }
    server::Address primary = std::move(**found);
    TYRN_LOG_INFO(log_target, "master node is {}", primary);
    // Stays empty without load balancing, and the records are then built with no replica servers.
    std::optional<ReplicaSet> replicas;
    if (load_balancer) {
        replicas = cluster::build_replica_set(cluster);
        TYRN_LOG_INFO(log_target, "load balancer mode on. replica list: {}", replica_list_text(replicas));
    }

    // Done before the loop, so a connector that cannot be built ends the start before any instance
    // is started.
    auto tls = build_outgoing_tls(server);
    if (!tls) {
        co_return Failed(std::move(tls.error()));
    }

    std::unordered_map<std::uint64_t, PoolServer> servers;
    for (auto& entry : server.connections) {
        const auto& connector = tls->connector_for(entry);
        auto settings = new_server_settings(server.global, entry, connector, back_off);
        PoolServer record = new_pool_server(primary, replicas, std::move(settings), stats, put_back_tx, up_down_tx,
                                            down_marks);
        // Instances are started one after another, the primary before the replicas, while the
        // record is still a local. It enters the map only when these calls have finished.
        co_await server::start_new_instance(record, record.primary);
        for (const auto& [address, replica] : record.replicas) {
            co_await server::start_new_instance(record, replica);
        }
        const std::uint64_t id = record.id;
        servers.emplace(id, std::move(record));
    }

    auto [not_read_only_tx, not_read_only_rx] = runtime::mpsc::unbounded<std::uint64_t>();
    auto [version_tx, version_rx] = runtime::watch::channel<SharedText>(nullptr);
    auto lanes = std::make_shared<LaneBoard>();
    // The put-back and not-read-only senders are copied because the state keeps the originals, so
    // the actor's own receivers retain a live sender. The request sender is moved, which leaves
    // the handle as its holder.
    PoolHandle handle(put_back_tx, std::move(request_tx), not_read_only_tx, std::move(version_rx), lanes);

    // Most locals are moved from here and must not be used afterwards. The global settings can go
    // only now, since the loop above copied them for each record. The availability flag is taken
    // from the handle, so the handle has to exist first.
    PoolState state{
        .server = std::move(server.global),
        .cluster = std::move(cluster),
        .primary_address = std::move(primary),
        .servers = std::move(servers),
        .pending = {},
        .load_balancer = load_balancer,
        .back_off = back_off,
        .put_backs = std::move(put_back_rx),
        .put_back = std::move(put_back_tx),
        .requests = std::move(request_rx),
        .up_down_reports = std::move(up_down_rx),
        .up_down = std::move(up_down_tx),
        .not_read_only = std::move(not_read_only_rx),
        .not_read_only_open = std::move(not_read_only_tx),
        .shutdown = std::move(shutdown),
        .settings = std::move(settings_updates),
        .settings_open = std::nullopt,
        .stats = std::move(stats),
        .available = handle.availability_flag(),
        .server_version = nullptr,
        .server_version_watch = std::move(version_tx),
        .queue_metric = metrics_collector::register_metric("tyrn.queue"),
        .down_marks = std::move(down_marks),
    };
    // The same board the handle reads its lanes from, so what the actor publishes there reaches
    // the handle.
    state.lanes = std::move(lanes);
    // From here the state belongs to the actor's coroutine; only the handle and the task remain
    // for the caller.
    auto actor = runtime::spawn(pool_actor(std::move(state)));
    PoolStarted started{std::move(handle), std::move(actor)};
    co_return started;
}

}  // namespace servers_pool::pool
