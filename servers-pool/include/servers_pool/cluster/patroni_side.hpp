#pragma once
// The Patroni cluster side as the pool holds it: the configured nodes and
// timings, the current primary with the down receiver of its watch, and the
// replicas-stale mark that asks the pool for a new replica set.
//
//   PatroniSide side(settings);
//   server::Address primary = co_await side.find_primary();   // discovery, then a new watch
//   side.replica_set();                                        // every node but the primary
//   co_await runtime::select(..., side);                       // its events
//
// As a select source it gives, in this order of preference: ReplicasStale
// (the mark was set and a primary is known; the mark is cleared), then from
// the watch MasterDown (primary and watch are forgotten) or Terminated (the
// watch closed without a change). Without a watch and without the mark it
// takes no part.

#include <optional>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "runtime/select.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/config/patroni.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

enum class PatroniSideEvent { ReplicasStale, MasterDown, Terminated };

class PatroniSide {
public:
    explicit PatroniSide(config::PatroniCluster settings) : settings_(std::move(settings)) {}

    const config::PatroniCluster& settings() const noexcept { return settings_; }
    const std::optional<server::Address>& primary() const noexcept { return primary_; }
    bool holds_watch() const noexcept { return down_.has_value(); }

    // The discovery loop until a primary is found, then a new watch over it,
    // whose down receiver replaces the held one (ending the old watch).
    boost::asio::awaitable<server::Address> find_primary();

    // Every configured node's `dbms_address` but the primary's.
    std::unordered_set<server::Address> replica_set() const;

    void mark_replicas_stale() noexcept { replicas_stale_ = true; }

    // Takes reloaded settings: a changed set of node addresses marks the
    // replicas stale. True when a switch-over is due: the current primary is
    // the address of one of the new nodes.
    bool apply_settings(config::PatroniCluster settings);

    std::optional<PatroniSideEvent> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx);
    void unwatch_select(const runtime::SelectContext& ctx);

private:
    config::PatroniCluster settings_;
    std::optional<server::Address> primary_;
    std::optional<DownReceiver> down_;
    bool replicas_stale_ = false;
};

}  // namespace servers_pool::cluster
