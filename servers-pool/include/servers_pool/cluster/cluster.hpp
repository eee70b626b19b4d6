#pragma once
// The cluster side as the pool sees it: where the primary is, which replicas
// there are, and which statements may go to them.
//
//   auto cluster = co_await cluster_init(settings.cluster);    // ClusterState or an error
//   server::Address primary = co_await find_primary(*cluster);
//   auto replicas = build_replica_set(*cluster);              // load-balancer mode only
//   co_await runtime::select(..., *cluster);                  // its events
//
// Three kinds: a fixed `address` (no events, no replicas), a Patroni
// cluster (PatroniSide: discovery, the primary watch, every other node as a
// replica) and a vintrel cluster (VintrelCluster: the joined membership's
// watches and read-only statement list; every join after the start-up's
// runs in a task of its own and reports its end as an event).

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/cluster/patroni_side.hpp"
#include "servers_pool/cluster/vintrel_side.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/pool/backend_request.hpp"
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
// A join that ran beside the actor has ended: the new side is in place.
struct Joined {};
// It failed; the next one starts after `retry_in`.
struct JoinFailed {
    errors::BoxedError error;
    runtime::Duration retry_in;
};
using ClusterEvent = std::variant<Terminated, MasterDown, ReplicasUpdated, Joined, JoinFailed>;

// The cluster side, and the pool actor's cluster event source: a select
// source (runtime/select.hpp) giving a ClusterEvent. A fixed address never
// gives one; a Patroni side gives ReplicasUpdated for its replicas-stale
// mark, MasterDown for a lost primary and Terminated for a closed watch; a
// vintrel side the same for its watches, and Joined or JoinFailed for a join
// running beside the actor.
class ClusterState {
public:
    using Kind = std::variant<FixedCluster, PatroniSide, VintrelCluster>;

    // `join` joins a vintrel cluster whenever one is configured, now or by a reload.
    explicit ClusterState(Kind kind, VintrelJoin join = vintrel_init)
        : kind_(std::move(kind)), join_(std::move(join)) {}

    Kind& kind() noexcept { return kind_; }
    const Kind& kind() const noexcept { return kind_; }
    const VintrelJoin& join() const noexcept { return join_; }

    std::optional<ClusterEvent> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx);
    void unwatch_select(const runtime::SelectContext& ctx);

private:
    Kind kind_;
    VintrelJoin join_;
};

using ClusterInitResult = errors::Result<ClusterState, ClusterInitError>;
using ShutdownWatch = runtime::watch::Receiver<std::monostate>;

// A new cluster state of the configured kind; a vintrel cluster is joined
// (with `join`), and waits for as long as the cluster stays silent.
boost::asio::awaitable<ClusterInitResult> cluster_init(const config::ClusterConfig& settings,
                                                       VintrelJoin join = vintrel_init);

// The same, given up when `shutdown` changes first: nothing then.
boost::asio::awaitable<std::optional<ClusterInitResult>> cluster_init_until(const config::ClusterConfig& settings,
                                                                            VintrelJoin join,
                                                                            const ShutdownWatch& shutdown);

using PrimaryResult = errors::Result<server::Address, VintrelStopped>;

// Waits until the cluster side knows its primary, and gives it. For Patroni:
// discovery attempts until one node alone answers as the primary, then a
// new watch over it. For vintrel: until the primary watch holds an address;
// VintrelStopped when it closes first (or no side is joined).
boost::asio::awaitable<PrimaryResult> find_primary(ClusterState& cluster);

// The same, given up when `shutdown` (the process's stop watch) changes
// first: nothing then, and the search has ended. The change stays unseen by
// the caller's own receiver, whose next select finds it. A cluster without
// a primary thus never holds up a shutdown.
boost::asio::awaitable<std::optional<PrimaryResult>> find_primary_until(ClusterState& cluster,
                                                                        const ShutdownWatch& shutdown);

// After a switch-over: asks the cluster source for a new replica set.
void mark_replicas_stale(ClusterState& cluster);

// The replica addresses for load-balancer mode: none for a fixed address;
// for Patroni every configured node but the current primary; for vintrel
// the replica watch's set (while a join runs, the last one known).
std::optional<ReplicaSet> build_replica_set(const ClusterState& cluster);

// The routing rule: ReadOnly is read-only, ReadWrite is not, and a statement
// hash is read-only only when a joined vintrel side lists it and it has not
// proved otherwise here (never with a fixed address or Patroni).
bool is_read_only_request(const ClusterState& cluster, pool::BackendRequestKind kind);

// Records a statement hash that proved not read-only (vintrel only).
void mark_not_read_only(ClusterState& cluster, std::uint64_t hash);

// The side ended (Terminated): a vintrel cluster starts a new join beside
// the actor (its end comes as Joined or JoinFailed; later joins wait by
// `back_off`); other kinds are built again at once. True when a switch-over
// is due now.
bool reinit_cluster(ClusterState& cluster, const config::ClusterConfig& settings,
                    const back_off::BackOffConfig& back_off);

// Applies a reloaded cluster choice: true when the pool must switch over
// now. `cluster` may be replaced by a state of another kind. A running
// vintrel node is told to stop first; a vintrel cluster, old or new, is
// joined beside the actor, after the old node has left (bounded), and its
// Joined event brings the switch-over.
bool apply_cluster_settings(ClusterState& cluster, const config::ClusterConfig& settings,
                            const back_off::BackOffConfig& back_off);

}  // namespace servers_pool::cluster
