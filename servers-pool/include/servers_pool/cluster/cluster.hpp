#pragma once
// The cluster side as the pool sees it: where the primary is, which replicas
// there are, and which statements may go to them.
//
//   auto cluster = co_await cluster_init(settings.cluster);    // ClusterState or an error
//   server::Address primary = co_await find_primary(*cluster);
//   auto replicas = build_replica_set(*cluster);              // load-balancer mode only
//   co_await runtime::select(..., *cluster);                  // its events
//
// This build follows a fixed `address` (no events, no replicas) and a
// Patroni cluster (PatroniSide: discovery, the primary watch, every other
// node as a replica). A vintrel cluster is refused at start-up ("Cluster
// kind {} is not supported by this build"); its support adds a kind of its
// own to `ClusterState` and its cases to the functions below.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/cluster/patroni_side.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/pool/backend_request.hpp"
#include "servers_pool/pool/pool_errors.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

using ReplicaSet = std::unordered_set<server::Address>;

// One database server at a configured address.
struct FixedCluster {
    server::Address address;
};

// What the cluster source yields to the pool actor.
struct Terminated {};
struct MasterDown {};
struct ReplicasUpdated {
    ReplicaSet replicas;
};
using ClusterEvent = std::variant<Terminated, MasterDown, ReplicasUpdated>;

// The cluster side, and the pool actor's cluster event source: a select
// source (runtime/select.hpp) giving a ClusterEvent. A fixed address never
// gives one; a Patroni side gives ReplicasUpdated for its replicas-stale
// mark, MasterDown for a lost primary and Terminated for a closed watch.
class ClusterState {
public:
    using Kind = std::variant<FixedCluster, PatroniSide>;

    explicit ClusterState(Kind kind) : kind_(std::move(kind)) {}

    Kind& kind() noexcept { return kind_; }
    const Kind& kind() const noexcept { return kind_; }

    std::optional<ClusterEvent> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx);
    void unwatch_select(const runtime::SelectContext& ctx);

private:
    Kind kind_;
};

// A new cluster state of the configured kind.
boost::asio::awaitable<errors::Result<ClusterState, pool::ClusterUnavailable>> cluster_init(
    const config::ClusterConfig& settings);

// Waits until the cluster side knows its primary, and gives it. For Patroni:
// discovery attempts until one node alone answers as the primary, then a
// new watch over it.
boost::asio::awaitable<server::Address> find_primary(ClusterState& cluster);

// The same, given up when `shutdown` (the process's stop watch) changes
// first: nothing then, and the search has ended. The change stays unseen by
// the caller's own receiver, whose next select finds it. A cluster without
// a primary thus never holds up a shutdown.
boost::asio::awaitable<std::optional<server::Address>> find_primary_until(
    ClusterState& cluster, const runtime::watch::Receiver<std::monostate>& shutdown);

// After a switch-over: asks the cluster source for a new replica set (Patroni).
void mark_replicas_stale(ClusterState& cluster);

// The replica addresses for load-balancer mode: none for a fixed address;
// for Patroni every configured node but the current primary.
std::optional<ReplicaSet> build_replica_set(const ClusterState& cluster);


// The routing rule: ReadOnly is read-only, ReadWrite is not, and a statement
// hash only by the cluster's read-only statement list (never for a fixed address).
bool is_read_only_request(const ClusterState& cluster, pool::BackendRequestKind kind);

// Records a statement hash that proved not read-only.
void mark_not_read_only(ClusterState& cluster, std::uint64_t hash);

// Applies a reloaded cluster choice: true when the pool must switch over.
// `cluster` may be replaced by a state of another kind.
boost::asio::awaitable<errors::Result<bool, pool::ClusterUnavailable>> apply_cluster_settings(
    ClusterState& cluster, const config::ClusterConfig& settings);

}  // namespace servers_pool::cluster
