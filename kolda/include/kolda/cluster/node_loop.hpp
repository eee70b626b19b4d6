#pragma once
// The task that owns a running node: it takes commands and deliveries one
// at a time, runs a delivery pass for each delivery and sends its batch,
// and ends when the command channel closes or the node is stopped (a Stop
// command, our own removal, an internal fault), leaving the group.

#include <boost/asio/awaitable.hpp>

#include "kolda/cluster/node.hpp"
#include "kolda/cluster/transport.hpp"

namespace kolda::cluster {

boost::asio::awaitable<void> cluster_node_loop(ClusterNode node, CommandReceiver commands, DeliveryReceiver deliveries,
                                               std::shared_ptr<NodeClock> clock);

}  // namespace kolda::cluster
