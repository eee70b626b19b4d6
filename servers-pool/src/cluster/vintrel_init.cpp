// The vintrel join as the pool runs it: join, the cluster view, the read-only list, the watch task.
#include "kolda/init/join.hpp"
#include "kolda/rest/requests.hpp"
#include "logging/logger.hpp"
#include "runtime/task.hpp"
#include "servers_pool/cluster/vintrel.hpp"
#include "servers_pool/cluster/vintrel_watch.hpp"

namespace servers_pool::cluster {

namespace {
// Turns a joined vintrel node into what the pool can use: a handle with the first values and the
// receivers for later ones. The first values are taken from the cluster map and the read-only
// list, then a detached task takes over the REST client, the node's events and the sending ends to
// keep the channels up to date. The handle and that task share nothing else but the node's command
// sender.
constexpr const char* vintrel_target = "servers_pool::cluster::vintrel";
}  // namespace

// The settings are held by reference across the waits, so the caller has to keep them alive until
// the result is there.
boost::asio::awaitable<errors::Result<VintrelHandle, VintrelError>> vintrel_init(
    const config::VintrelConfig& settings) {
    TYRN_LOG_INFO(vintrel_target, "initialize vintrel");
    auto joined = co_await kolda::init::join_cluster(settings.node);
    if (!joined) co_return std::unexpected(VintrelError(vintrel_error_variants::Init{std::move(joined.error())}));
    TYRN_LOG_INFO(vintrel_target, "joined vintrel with node@{}", joined->own_id.value);

    // Read once and used for both channels, so the first primary and the first replica set agree
    // with each other.
    auto primary = vintrel_primary(joined->rest.cluster_map);
    auto [primary_sender, primary_receiver] = runtime::watch::channel<MasterWatchValue>(primary);
    auto [replica_sender, replica_receiver] = runtime::watch::channel<VintrelReplicaSet>(
        vintrel_replicas(joined->rest.cluster_map, primary));

    // Fetched before the REST client is moved into the watch task, and before that task exists, so
    // a failure here leaves no task behind.
    auto readonly = co_await kolda::rest::rest_get_readonly(joined->rest);
    if (!readonly) {
        // Everything made here goes; the node's only command sender with it, so the node stops.
        co_return std::unexpected(
            VintrelError(vintrel_error_variants::GetReadonlyStatements{std::move(readonly.error())}));
    }
    // The channel gets a copy, because the same list also goes into the handle as its first value.
    auto [readonly_sender, readonly_receiver] = runtime::watch::channel<ReadonlySet>(*readonly);

    // The command sender is copied here and moved only into the handle below; the order matters,
    // as a moved-from sender would be useless to the task.
    runtime::spawn(vintrel_watch_task(VintrelWatchInputs{
        .settings = config::clone_vintrel_config(settings),
        .rest = std::move(joined->rest),
        .events = std::move(joined->handle.events),
        .replicas = std::move(replica_sender),
        .primary = std::move(primary_sender),
        .readonly = std::move(readonly_sender),
        .commands = joined->handle.commands,
        .own_id = joined->own_id,
    }));
    co_return VintrelHandle{
        .primary = std::move(primary),
        .primary_receiver = std::move(primary_receiver),
        .replica_receiver = std::move(replica_receiver),
        .readonly = std::move(*readonly),
        .readonly_receiver = std::move(readonly_receiver),
        .commands = std::move(joined->handle.commands),
    };
}

}  // namespace servers_pool::cluster
