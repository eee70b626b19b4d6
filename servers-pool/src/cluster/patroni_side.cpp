// The pool's Patroni cluster side: primary, watch, replicas-stale mark and the events they give.
#include "servers_pool/cluster/patroni_side.hpp"

#include "servers_pool/cluster/patroni.hpp"

namespace servers_pool::cluster {

namespace {

// Keeps what the pool knows of a Patroni cluster: its settings, the current primary and the watch
// on it. find_primary sets the primary and the watch together, and poll_select clears them
// together when the primary is lost, after which find_primary has to run again. Replicas are not
// discovered but derived, as the configured addresses without the primary.
std::unordered_set<server::Address> node_addresses(const config::PatroniCluster& settings) {
    std::unordered_set<server::Address> addresses;
    for (const config::PatroniNode& node : settings.nodes) {
        addresses.insert(node.dbms_address);
    }
    return addresses;
}

}  // namespace

boost::asio::awaitable<server::Address> PatroniSide::find_primary() {
    config::PatroniNode node = co_await discover_patroni_master(settings_);
    MasterWatchStarted started = co_await start_master_watch(std::move(node), settings_.master_check_interval);
    // Set only after discovery and the watch have both succeeded, so a search ended early leaves
    // the old state as it was.
    primary_ = started.primary;
    down_.emplace(std::move(started.down));
    co_return std::move(started.primary);
}

std::unordered_set<server::Address> PatroniSide::replica_set() const {
    std::unordered_set<server::Address> replicas = node_addresses(settings_);
    // With nodes A, B and C and primary A this gives B and C; with no primary known it gives all
    // three. Whether a replica is up is not checked.
    if (primary_) {
        replicas.erase(*primary_);
    }
    return replicas;
}

bool PatroniSide::apply_settings(config::PatroniCluster settings) {
    // Compared before the old settings are overwritten, and as sets, so a new order or a changed
    // REST URL alone does not mark the replicas stale.
    if (node_addresses(settings) != node_addresses(settings_)) {
        replicas_stale_ = true;
    }
    // A watch already running keeps its own node and interval; new values take effect with the
    // next find_primary.
    settings_ = std::move(settings);
    return primary_ && node_addresses(settings_).contains(*primary_);
}

std::optional<PatroniSideEvent> PatroniSide::poll_select(const runtime::SelectContext& ctx) {
    // The mark is held back until a primary is known, since without one the set would count the
    // primary as a replica.
    if (replicas_stale_ && primary_) {
        replicas_stale_ = false;
        return PatroniSideEvent::ReplicasStale;
    }
    if (!down_) {
        return std::nullopt;
    }
    const auto outcome = down_->poll_select(ctx);
    if (!outcome) {
        return std::nullopt;
    }
    // The primary and the watch are left in place, so a further poll reports Terminated again.
    if (*outcome == MasterWatchOutcome::Closed) {
        return PatroniSideEvent::Terminated;
    }
    primary_.reset();
    down_.reset();
    return PatroniSideEvent::MasterDown;
}

void PatroniSide::watch_select(const runtime::SelectContext& ctx) {
    if (down_) {
        down_->watch_select(ctx);
    }
}

void PatroniSide::unwatch_select(const runtime::SelectContext& ctx) {
    if (down_) {
        down_->unwatch_select(ctx);
    }
}

}  // namespace servers_pool::cluster
