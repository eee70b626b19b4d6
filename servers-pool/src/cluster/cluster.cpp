// The cluster side as the pool sees it: a fixed server address, a Patroni cluster or a vintrel cluster.
#include "servers_pool/cluster/cluster.hpp"

#include <utility>

#include "runtime/task.hpp"

namespace servers_pool::cluster {

namespace {

// Puts one set of operations over the three cluster kinds: each function looks at which
// alternative ClusterState holds and passes the call to that side. cluster_init builds the state,
// find_primary then gets an address from it, and the select functions bring later news, translated
// from each side's own events into ClusterEvent; a fixed address has no news to give.
// reinit_cluster and apply_cluster_settings change the state in place, and for vintrel they only
// start a join that ends later as a Joined or JoinFailed event. The join function stays with the
// state, so that new settings can turn any kind into a vintrel cluster.
ClusterEvent event_of(VintrelEvent event) {
    switch (event.kind) {
        case VintrelEventKind::MasterDown: return MasterDown{};
        case VintrelEventKind::ReplicasUpdated: return ReplicasUpdated{std::move(event.replicas)};
        case VintrelEventKind::Terminated: return Terminated{};
        case VintrelEventKind::Joined: return Joined{};
        // The failure is dereferenced unchecked, so an event of this kind must carry one;
        // take_join_result fills it before it builds the event.
        case VintrelEventKind::JoinFailed: return JoinFailed{std::move(*event.failure), event.retry_in};
    }
    return Terminated{};
}

// A fixed address or a Patroni side: built without any traffic.
ClusterState::Kind local_kind(const config::ClusterConfig& settings) {
    // Takes only the two kinds that need no join: with a VintrelConfig the std::get below would
    // throw std::bad_variant_access.
    if (const auto* address = std::get_if<server::Address>(&settings)) {
        return FixedCluster{*address};
    }
    // No primary known yet: the pool's start-up or switch-over finds it.
    return PatroniSide(std::get<config::PatroniCluster>(settings));
}

// Tells a running vintrel node to stop, so that it leaves the cluster.
void stop_vintrel(ClusterState& cluster) {
    // Without a side there is no joined node to tell. A join still under way is ended instead when
    // its task set goes with the replaced state.
    if (auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind()); vintrel && vintrel->side()) {
        (void)vintrel->side()->stop();
    }
}

}  // namespace

std::optional<ClusterEvent> ClusterState::poll_select(const runtime::SelectContext& ctx) {
    if (auto* vintrel = std::get_if<VintrelCluster>(&kind_)) {
        auto event = vintrel->poll_select(ctx);
        if (!event) {
            return std::nullopt;
        }
        return event_of(std::move(*event));
    }
    auto* patroni = std::get_if<PatroniSide>(&kind_);
    if (patroni == nullptr) {
        return std::nullopt;
    }
    const auto event = patroni->poll_select(ctx);
    if (!event) {
        return std::nullopt;
    }
    switch (*event) {
        // The set is computed now, not when it was marked stale, so several changes before this
        // poll give one event with the latest nodes.
        case PatroniSideEvent::ReplicasStale: return ReplicasUpdated{patroni->replica_set()};
        case PatroniSideEvent::MasterDown: return MasterDown{};
        case PatroniSideEvent::Terminated: return Terminated{};
    }
    return std::nullopt;
}

void ClusterState::watch_select(const runtime::SelectContext& ctx) {
    if (auto* patroni = std::get_if<PatroniSide>(&kind_)) {
        patroni->watch_select(ctx);
    } else if (auto* vintrel = std::get_if<VintrelCluster>(&kind_)) {
        vintrel->watch_select(ctx);
    }
}

void ClusterState::unwatch_select(const runtime::SelectContext& ctx) {
    if (auto* patroni = std::get_if<PatroniSide>(&kind_)) {
        patroni->unwatch_select(ctx);
    } else if (auto* vintrel = std::get_if<VintrelCluster>(&kind_)) {
        vintrel->unwatch_select(ctx);
    }
}

boost::asio::awaitable<ClusterInitResult> cluster_init(const config::ClusterConfig& settings, VintrelJoin join) {
    const auto* vintrel = std::get_if<config::VintrelConfig>(&settings);
    if (vintrel == nullptr) {
        // Nothing is awaited on this path. The join function is kept all the same, for a later
        // change to vintrel settings.
        co_return ClusterState(local_kind(settings), std::move(join));
    }
    auto joined = co_await join(*vintrel);
    if (!joined) {
        co_return std::unexpected(ClusterInitError(cluster_init_error_variants::Vintrel{std::move(joined.error())}));
    }
    // The cluster gets a copy of the join function, because the state built below takes the
    // original.
    VintrelCluster cluster(*vintrel, join);
    cluster.adopt(std::move(*joined));
    co_return ClusterState(std::move(cluster), std::move(join));
}

namespace {

// Runs `work` as a task of its own, so that the stop can end it wherever it
// waits, and stays until it is over (whatever `work` refers to outlives it):
// its result, or nothing when the stop came first (the task is aborted and
// waited for) or the runtime would not run it.
template <typename T, typename Work>
boost::asio::awaitable<std::optional<T>> run_until_stopped(Work work, const ShutdownWatch& shutdown) {
    // A copy of its own, since select needs a watch it can change and the caller's is const.
    ShutdownWatch stop = shutdown;
    runtime::TaskSet<T> task;
    task.spawn(std::move(work));
    auto first = co_await runtime::select(task, stop);
    if (first.index() == 1) {
        // Aborting only asks the task to end. Waiting for it afterwards keeps the references held
        // by the work valid until its last step; returning at once could leave it running on a
        // cluster or settings already gone.
        task.abort_all();
        (void)co_await task.join_next();
        co_return std::nullopt;
    }
    auto& joined = std::get<0>(first);
    // Two levels can be empty: no task was there to join, or the task ended without a result. Both
    // look like a stop to the caller.
    if (!joined || !*joined) {
        co_return std::nullopt;
    }
    co_return std::move(**joined);
}

}  // namespace

boost::asio::awaitable<std::optional<ClusterInitResult>> cluster_init_until(const config::ClusterConfig& settings,
                                                                            VintrelJoin join,
                                                                            const ShutdownWatch& shutdown) {
    // A silent cluster is waited for without a limit: only the stop ends it.
    auto init = cluster_init(settings, std::move(join));
    // The inner result still tells a failed join from a good one; an empty outer optional means
    // that no attempt was completed.
    co_return co_await run_until_stopped<ClusterInitResult>(std::move(init), shutdown);
}

// May wait without a limit: the Patroni side repeats its discovery until a primary answers, and
// the vintrel side waits for one to be named. Use find_primary_until where a shutdown has to cut
// this short.
boost::asio::awaitable<PrimaryResult> find_primary(ClusterState& cluster) {
    if (auto* patroni = std::get_if<PatroniSide>(&cluster.kind())) {
        co_return co_await patroni->find_primary();
    }
    if (auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind())) {
        // Comes back with VintrelStopped at once when no side is joined, for example while a join
        // is still running.
        co_return co_await vintrel->find_primary();
    }
    // Given as configured, without a check that the server answers.
    co_return std::get<FixedCluster>(cluster.kind()).address;
}

boost::asio::awaitable<std::optional<PrimaryResult>> find_primary_until(ClusterState& cluster,
                                                                        const ShutdownWatch& shutdown) {
    // Captures the cluster by reference, which holds because run_until_stopped does not return
    // before the task is over.
    auto search = [&cluster]() { return find_primary(cluster); };
    co_return co_await run_until_stopped<PrimaryResult>(std::move(search), shutdown);
}

void mark_replicas_stale(ClusterState& cluster) {
    if (auto* patroni = std::get_if<PatroniSide>(&cluster.kind())) {
        patroni->mark_replicas_stale();
    } else if (auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind())) {
        vintrel->mark_replicas_stale();
    }
}

std::optional<ReplicaSet> build_replica_set(const ClusterState& cluster) {
    if (const auto* patroni = std::get_if<PatroniSide>(&cluster.kind())) {
        return patroni->replica_set();
    }
    if (const auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind())) {
        return vintrel->replica_set();
    }
    // No value means that this kind has no notion of replicas, unlike an empty set, which means a
    // cluster with no replicas at present.
    return std::nullopt;
}

bool is_read_only_request(const ClusterState& cluster, pool::BackendRequestKind kind) {
    switch (kind.kind()) {
        case pool::BackendRequestKind::Kind::ReadOnly: return true;
        case pool::BackendRequestKind::Kind::ReadWrite: return false;
        // A hash alone does not settle it: only a joined vintrel side has a list to look it up in.
        // With another kind, or while no side is joined, the request counts as read-write.
        case pool::BackendRequestKind::Kind::QueryHash: break;
    }
    const auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind());
    return vintrel != nullptr && vintrel->side() != nullptr && vintrel->side()->is_read_only(kind.hash());
}

void mark_not_read_only(ClusterState& cluster, std::uint64_t hash) {
    if (auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind()); vintrel && vintrel->side()) {
        vintrel->side()->mark_not_read_only(hash);
    }
}

bool reinit_cluster(ClusterState& cluster, const config::ClusterConfig& settings,
                    const back_off::BackOffConfig& back_off) {
    if (auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind())) {
        // Returns before the new membership exists. The result false tells the caller that there
        // is no primary to look for yet; the Joined event comes later through poll_select.
        vintrel->rejoin(back_off);
        return false;
    }
    // The old state is replaced whole, so its primary and watch are forgotten and the next
    // find_primary starts afresh. The join function is carried over from the old state.
    cluster = ClusterState(local_kind(settings), cluster.join());
    return true;
}

bool apply_cluster_settings(ClusterState& cluster, const config::ClusterConfig& settings,
                            const back_off::BackOffConfig& back_off) {
    auto* fixed = std::get_if<FixedCluster>(&cluster.kind());
    const auto* address = std::get_if<server::Address>(&settings);
    if (fixed != nullptr && address != nullptr) {
        // The same address changes nothing, so the caller need not switch over.
        if (fixed->address == *address) {
            return false;
        }
        fixed->address = *address;
        return true;
    }
    auto* patroni = std::get_if<PatroniSide>(&cluster.kind());
    const auto* patroni_settings = std::get_if<config::PatroniCluster>(&settings);
    if (patroni != nullptr && patroni_settings != nullptr) {
        return patroni->apply_settings(*patroni_settings);
    }
    const auto* vintrel_settings = std::get_if<config::VintrelConfig>(&settings);
    if (vintrel_settings != nullptr) {
        if (auto* vintrel = std::get_if<VintrelCluster>(&cluster.kind())) {
            // The settings are not compared: even equal ones make the node leave and join again.
            vintrel->restart(*vintrel_settings, back_off);
            return false;
        }
        // Built and started aside, then moved in. The running join task holds copies of the
        // settings and of the join function, so moving the cluster object does not disturb it.
        VintrelCluster joining(*vintrel_settings, cluster.join());
        joining.restart(*vintrel_settings, back_off);
        cluster = ClusterState(std::move(joining), cluster.join());
        return false;
    }
    // Another kind: the node leaves, and a new side of that kind finds its
    // primary in the switch-over.
    stop_vintrel(cluster);
    // stop_vintrel has to come before this line, since the assignment destroys the side through
    // which the stop is sent.
    cluster = ClusterState(local_kind(settings), cluster.join());
    return true;
}

}  // namespace servers_pool::cluster
