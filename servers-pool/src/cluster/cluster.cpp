// The cluster side as the pool sees it: a fixed server address or a Patroni cluster.
#include "servers_pool/cluster/cluster.hpp"

#include <utility>

#include "runtime/task.hpp"

namespace servers_pool::cluster {

namespace {

const char* kind_name(const config::ClusterConfig& settings) {
    return std::holds_alternative<config::PatroniCluster>(settings) ? "patroni" : "vintrel";
}

}  // namespace

std::optional<ClusterEvent> ClusterState::poll_select(const runtime::SelectContext& ctx) {
    auto* patroni = std::get_if<PatroniSide>(&kind_);
    if (patroni == nullptr) {
        return std::nullopt;
    }
    const auto event = patroni->poll_select(ctx);
    if (!event) {
        return std::nullopt;
    }
    switch (*event) {
        case PatroniSideEvent::ReplicasStale: return ReplicasUpdated{patroni->replica_set()};
        case PatroniSideEvent::MasterDown: return MasterDown{};
        case PatroniSideEvent::Terminated: return Terminated{};
    }
    return std::nullopt;
}

void ClusterState::watch_select(const runtime::SelectContext& ctx) {
    if (auto* patroni = std::get_if<PatroniSide>(&kind_)) {
        patroni->watch_select(ctx);
    }
}

void ClusterState::unwatch_select(const runtime::SelectContext& ctx) {
    if (auto* patroni = std::get_if<PatroniSide>(&kind_)) {
        patroni->unwatch_select(ctx);
    }
}

boost::asio::awaitable<errors::Result<ClusterState, pool::ClusterUnavailable>> cluster_init(
    const config::ClusterConfig& settings) {
    if (const auto* address = std::get_if<server::Address>(&settings)) {
        co_return ClusterState(FixedCluster{*address});
    }
    if (const auto* patroni = std::get_if<config::PatroniCluster>(&settings)) {
        // No primary known yet: the pool's start-up or switch-over finds it.
        co_return ClusterState(PatroniSide(*patroni));
    }
    co_return std::unexpected(pool::ClusterUnavailable::not_built(kind_name(settings)));
}

boost::asio::awaitable<server::Address> find_primary(ClusterState& cluster) {
    if (auto* patroni = std::get_if<PatroniSide>(&cluster.kind())) {
        co_return co_await patroni->find_primary();
    }
    co_return std::get<FixedCluster>(cluster.kind()).address;
}

boost::asio::awaitable<std::optional<server::Address>> find_primary_until(
    ClusterState& cluster, const runtime::watch::Receiver<std::monostate>& shutdown) {
    runtime::watch::Receiver<std::monostate> stop = shutdown;
    // The search runs as a task of its own so that the stop can end it
    // wherever it waits; this coroutine stays until it is over, so the
    // cluster state it works on outlives it.
    runtime::TaskSet<server::Address> search;
    search.spawn([&cluster]() { return find_primary(cluster); });
    auto first = co_await runtime::select(search, stop);
    if (first.index() == 1) {
        search.abort_all();
        (void)co_await search.join_next();
        co_return std::nullopt;
    }
    auto& joined = std::get<0>(first);
    if (!joined || !*joined) {
        // Not started or aborted: only a runtime that is going away does that.
        co_return std::nullopt;
    }
    co_return std::move(**joined);
}

void mark_replicas_stale(ClusterState& cluster) {
    if (auto* patroni = std::get_if<PatroniSide>(&cluster.kind())) {
        patroni->mark_replicas_stale();
    }
}

std::optional<ReplicaSet> build_replica_set(const ClusterState& cluster) {
    if (const auto* patroni = std::get_if<PatroniSide>(&cluster.kind())) {
        return patroni->replica_set();
    }
    return std::nullopt;
}

bool is_read_only_request(const ClusterState&, pool::BackendRequestKind kind) {
    return kind.kind() == pool::BackendRequestKind::Kind::ReadOnly;
}

void mark_not_read_only(ClusterState&, std::uint64_t) {}

boost::asio::awaitable<errors::Result<bool, pool::ClusterUnavailable>> apply_cluster_settings(
    ClusterState& cluster, const config::ClusterConfig& settings) {
    auto* fixed = std::get_if<FixedCluster>(&cluster.kind());
    const auto* address = std::get_if<server::Address>(&settings);
    if (fixed != nullptr && address != nullptr) {
        if (fixed->address == *address) {
            co_return false;
        }
        fixed->address = *address;
        co_return true;
    }
    auto* patroni = std::get_if<PatroniSide>(&cluster.kind());
    const auto* patroni_settings = std::get_if<config::PatroniCluster>(&settings);
    if (patroni != nullptr && patroni_settings != nullptr) {
        co_return patroni->apply_settings(*patroni_settings);
    }
    // Another kind: a new side of that kind, whose primary the switch-over finds.
    auto replaced = co_await cluster_init(settings);
    if (!replaced) {
        co_return std::unexpected(std::move(replaced.error()));
    }
    cluster = std::move(*replaced);
    co_return true;
}

}  // namespace servers_pool::cluster
