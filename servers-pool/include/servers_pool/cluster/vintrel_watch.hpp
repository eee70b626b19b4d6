#pragma once
// Following a vintrel cluster after the join: the watch task, the only
// writer of the three watches the pool reads.
//
//   runtime::spawn(vintrel_watch_task(VintrelWatchInputs{...}));
//
// The task starts the health check of the database nodes and hands it a copy
// of every consensus event; it keeps the REST client's table and leader in
// step with the events and moves database addresses between the primary and
// the replica watch as leaders are lost, set and ready; at every
// `readonly_statements_poll_period` (the first at once) it fetches the
// read-only list and publishes it when it changed. When the membership ends
// it closes the watches:
//   - the node stopped, or its event channel ended: "leaving vintrel", a
//     DELETE of our node, bounded by `leave_limit` in all, then the watches;
//   - our node was removed by the cluster: "tyrn was removed from vintrel"
//     and the watches, no DELETE.
// Log target servers_pool::cluster::vintrel.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kolda/rest/client.hpp"
#include "kolda/state/commands.hpp"
#include "kolda/state/types.hpp"
#include "servers_pool/cluster/vintrel.hpp"
#include "servers_pool/config/vintrel.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

// The longest the DELETE of our node may take, its repeats included.
inline constexpr std::chrono::milliseconds vintrel_leave_limit{30'000};

// What the join hands the task; the task owns all of it.
struct VintrelWatchInputs {
    config::VintrelConfig settings;
    kolda::rest::client::RestClient rest;
    kolda::cluster::EventReceiver events;
    ReplicaWatchSender replicas;
    MasterWatchSender primary;
    ReadonlyWatchSender readonly;
    kolda::cluster::CommandSender commands;  // passed on to the health check
    kolda::state::NodeId own_id;
    std::chrono::milliseconds leave_limit = vintrel_leave_limit;
};

boost::asio::awaitable<void> vintrel_watch_task(VintrelWatchInputs inputs);

// A node's database address: its `ip` with its `db-port`; none without a port.
std::optional<server::Address> vintrel_database_address(const kolda::state::NodeAddress& node);

// The primary: the leader's database address, when the table holds the
// leader and it has a database port.
std::optional<server::Address> vintrel_primary(const kolda::state::ClusterMap& map);

// Every database address of the table but the primary's.
VintrelReplicaSet vintrel_replicas(const kolda::state::ClusterMap& map, const std::optional<server::Address>& primary);

}  // namespace servers_pool::cluster
