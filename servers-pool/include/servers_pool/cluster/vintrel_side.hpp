#pragma once
// The vintrel cluster side as the pool holds it: the joined membership
// (VintrelSide: the three watches, the read-only statement list and the
// statements that proved not read-only, the node's command sender) inside
// VintrelCluster, which also runs every later join in a task of its own so
// that a silent cluster never holds up the pool actor.
//
//   VintrelCluster cluster(settings, vintrel_init);
//   cluster.adopt(std::move(handle));               // the start-up's join
//   auto primary = co_await cluster.find_primary();  // the first primary, or VintrelStopped
//   co_await runtime::select(..., cluster);          // its events
//   cluster.restart(settings, back_off);             // reload: stop the node, join again
//
// As a select source, a joined side waits on its primary, replica and
// read-only watches at once (starting at a random one): a lost primary gives
// MasterDown, a new replica set ReplicasUpdated, a closed watch Terminated;
// a new read-only list is taken in and logged ("readonly statements updated:
// {}") without an event. While a join runs the source gives its end: Joined
// (the new side is in place; a switch-over is due) or JoinFailed (the next
// join is under way: it starts with the back-off's wait).

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "servers_pool/back_off/back_off.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/cluster/vintrel.hpp"
#include "servers_pool/config/vintrel.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

using VintrelJoinResult = errors::Result<VintrelHandle, VintrelError>;
// Joins the cluster: vintrel_init, or a test's stand-in for it.
using VintrelJoin = std::function<boost::asio::awaitable<VintrelJoinResult>(const config::VintrelConfig&)>;

// How long a new join waits for the old membership to end (its primary
// watch to close) after the old node was told to stop: the old leave's
// removal request is bounded by 30 s, and a little more is left for it.
inline constexpr std::chrono::seconds old_membership_limit{35};

// The primary watch closed before it ever held an address.
class VintrelStopped final : public errors::Error {
public:
    std::string message() const override { return "vintrel is stopped!"; }
};

// The pool's cluster start failed.
namespace cluster_init_error_variants {
struct Vintrel {  // "error starting vintrel"
    VintrelError source;
};
enum class Kind { Vintrel };
}  // namespace cluster_init_error_variants

class ClusterInitError final
    : public errors::VariantError<cluster_init_error_variants::Kind, cluster_init_error_variants::Vintrel> {
public:
    using VariantError::VariantError;
    std::string message() const override { return "error starting vintrel"; }
};

enum class VintrelEventKind { MasterDown, ReplicasUpdated, Terminated, Joined, JoinFailed };

struct VintrelEvent {
    VintrelEventKind kind;
    VintrelReplicaSet replicas;                 // ReplicasUpdated
    std::optional<errors::BoxedError> failure;  // JoinFailed: the ClusterInitError
    runtime::Duration retry_in{};               // JoinFailed: when the next join starts
};

// One membership: what a successful join handed the pool.
class VintrelSide {
public:
    explicit VintrelSide(VintrelHandle handle);

    const std::optional<server::Address>& primary() const noexcept { return down_.primary(); }

    // Waits until the primary watch holds an address and takes it as the
    // primary; VintrelStopped when the watch closes first.
    boost::asio::awaitable<errors::Result<server::Address, VintrelStopped>> find_primary();

    // A copy of the replica watch's current set.
    VintrelReplicaSet replica_set() const;

    // A statement hash is read-only when the cluster lists it and it has
    // not proved otherwise here.
    bool is_read_only(std::uint64_t hash) const;
    void mark_not_read_only(std::uint64_t hash);
    const ReadonlySet& readonly() const noexcept { return readonly_; }

    // Sends the node its stop command (a closed channel is ignored) and
    // gives a receiver of the primary watch, which closes once the old
    // membership has left the cluster.
    MasterWatchReceiver stop();

    void mark_replicas_stale() noexcept { replicas_stale_ = true; }

    std::optional<VintrelEvent> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx);
    void unwatch_select(const runtime::SelectContext& ctx);

private:
    std::optional<VintrelEvent> poll_one(std::size_t source);

    DownReceiver down_;
    MasterWatchReceiver primary_watch_;  // a copy kept for stop()
    ReplicaWatchReceiver replicas_;
    ReadonlyWatchReceiver readonly_watch_;
    ReadonlySet readonly_;
    std::unordered_set<std::uint64_t> not_read_only_;
    kolda::cluster::CommandSender commands_;
    bool replicas_stale_ = false;
};

// Waits until `watch` closes or `limit` passes; true when it closed.
boost::asio::awaitable<bool> wait_watch_closed(MasterWatchReceiver watch, runtime::Duration limit);

class VintrelCluster {
public:
    VintrelCluster(config::VintrelConfig settings, VintrelJoin join);

    const config::VintrelConfig& settings() const noexcept { return settings_; }
    const VintrelJoin& join() const noexcept { return join_; }
    // The joined side; none while a join runs or waits for its retry.
    VintrelSide* side() noexcept { return side_ ? &*side_ : nullptr; }
    const VintrelSide* side() const noexcept { return side_ ? &*side_ : nullptr; }
    bool joining() const noexcept { return !side_; }
    // The joined side's replicas, or the last ones known while no side is.
    VintrelReplicaSet replica_set() const;
    // After a switch-over: the next poll gives the current replica set.
    void mark_replicas_stale() noexcept;

    void adopt(VintrelHandle handle);

    // The first primary of the joined side (see VintrelSide::find_primary);
    // VintrelStopped also when no side is joined.
    boost::asio::awaitable<errors::Result<server::Address, VintrelStopped>> find_primary();

    // The side ended (its watches closed): a new join starts in a task.
    void rejoin(const back_off::BackOffConfig& back_off);
    // New settings: the running node is told to stop, and a new join, in a
    // task, first waits (bounded) for the old membership to end.
    void restart(config::VintrelConfig settings, const back_off::BackOffConfig& back_off);

    std::optional<VintrelEvent> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx);
    void unwatch_select(const runtime::SelectContext& ctx);

private:
    void start_join(std::optional<MasterWatchReceiver> old_membership, runtime::Duration wait);
    void drop_side();
    std::optional<VintrelEvent> take_join_result(errors::Result<VintrelJoinResult, runtime::JoinError> ended);

    config::VintrelConfig settings_;
    VintrelJoin join_;
    std::optional<VintrelSide> side_;
    // While no side is joined: the running join (with its wait before it).
    runtime::TaskSet<VintrelJoinResult> joining_;
    back_off::BackOff back_off_;
    // The last replica set of the side that ended, for records built while
    // no side is joined.
    VintrelReplicaSet last_replicas_;
};

}  // namespace servers_pool::cluster
