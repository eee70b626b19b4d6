#pragma once
// Joining a vintrel cluster as a listening member, in the caller's task:
//
//   auto map = co_await discover_cluster_map(settings);   // hello until the leader answers
//   auto joined = co_await join_cluster(settings);        // discovery, membership, the node started
//   joined->handle.commands   // keeps the node running
//   joined->rest              // the REST client, with the cluster's view
//   joined->own_id            // the id the node runs under
//
// Discovery multicasts a Hello to the group and waits for the leader's
// ClusterMap: a second Hello goes out at once, then one every
// `hello-retry-interval`, with no limit. Hellos (our own, looped back) and
// datagrams that do not decode are ignored; a failed receive is logged and
// the wait goes on. The hello socket is closed on every way out.
//
// Membership looks for our own node in the map: the node with our `ip` and
// the role tyrn. Found, the cluster's state comes from GET /info; not found,
// POST /node adds us. A database node that holds our address is never taken
// for ours: with no pooler node of that address the join fails and names
// it. The consensus node then starts as a listener from the answer.
//
// Log targets: kolda::config (the hello exchange), kolda::init.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "kolda/cluster/node_config.hpp"
#include "kolda/cluster/start.hpp"
#include "kolda/init/errors.hpp"
#include "kolda/rest/client.hpp"
#include "kolda/state/types.hpp"
#include "kolda/udp/sys_calls.hpp"

namespace kolda::init {

// What a successful join hands on.
struct JoinedCluster {
    cluster::ClusterHandle handle;  // the ring's receiving end already released
    rest::client::RestClient rest;
    state::NodeId own_id;
};

// Hellos until a ClusterMap arrives. `sys_calls` carries the hello socket's
// batch calls (a test may put a failing receive in).
boost::asio::awaitable<errors::Result<state::ClusterMap, DiscoveryError>> discover_cluster_map(
    const cluster::NodeConfig& settings, udp::SysCalls& sys_calls = udp::real_sys_calls());

// How the map stands to our address.
struct OwnNodeSearch {
    std::optional<state::NodeId> own;            // the first pooler node with our address
    std::optional<state::NodeId> database_node;  // the first database node with it
};
OwnNodeSearch find_own_node(const state::ClusterMap& map, const connection::IpAddress& ip);

// Discovery, then membership, then the listener node on the multicast
// transport of `settings.udp`.
boost::asio::awaitable<errors::Result<JoinedCluster, Error>> join_cluster(
    const cluster::NodeConfig& settings, udp::SysCalls& sys_calls = udp::real_sys_calls());

}  // namespace kolda::init
