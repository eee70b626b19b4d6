#pragma once
// Starting a listener node: the pooler's member of the cluster, which
// follows the replicated log and the cluster map but never votes or leads.
//
//   auto handle = cluster_start_listener(joined, node_config);   // on the UDP multicast transport
//   handle->send(NodeCommand::GetInfo{std::move(reply)});
//   auto event = co_await handle->events.recv();   // nullopt once the node is gone
//
// The node runs on a task of its own; dropping every command sender ends it.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "kolda/cluster/node.hpp"
#include "kolda/cluster/node_config.hpp"
#include "kolda/cluster/traffic.hpp"
#include "kolda/cluster/transport.hpp"
#include "kolda/state/commands.hpp"
#include "kolda/state/types.hpp"

namespace kolda::cluster {

struct ClusterHandle {
    CommandSender commands;
    EventReceiver events;
    std::shared_ptr<TrafficRing> traffic;

    // Sends a command; "node is stopped" once the node has ended.
    errors::Result<void, NodeError> send(NodeCommand command);
};

// A join record the node cannot start from.
class StartError final : public errors::Error {
public:
    enum class Kind {
        EmptyLogs,      // "cluster logs not empty"
        OwnNodeMissing  // "node in cluster map"
    };
    explicit StartError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;

private:
    Kind kind_;
};

// Checks the join record, logs the start and starts the node's task on the
// current runtime. Refuses a record without logs, or whose map lacks our id
// with our address.
errors::Result<ClusterHandle, StartError> cluster_start_listener(
    state::NewNode joined, NodeConfig settings, TransportFactory transport,
    std::shared_ptr<NodeClock> clock = std::make_shared<SystemClock>());

// The same on real sockets: the multicast transport of `settings.udp`.
errors::Result<ClusterHandle, StartError> cluster_start_listener(state::NewNode joined, NodeConfig settings);

// The node's task body: builds the node and runs its loop.
boost::asio::awaitable<void> cluster_task(state::NewNode joined, NodeConfig settings, EventSender events,
                                          CommandReceiver commands, TrafficSender traffic, TransportFactory transport,
                                          std::shared_ptr<NodeClock> clock);

struct NewClusterNode {
    ClusterNode node;
    DeliveryReceiver deliveries;
};
// Builds the transport, starts its receiver and builds the node from the join record.
errors::Result<NewClusterNode, NodeError> cluster_node_new(const state::NewNode& joined, NodeConfig settings,
                                                           EventSender events, TrafficSender traffic,
                                                           const TransportFactory& transport, NodeClock& clock);

// The node of a join record without a transport: the state, the member
// table and the map, following the map's leader when it can be followed.
ClusterNode cluster_node_from_join(const state::NewNode& joined, NodeConfig settings, EventSender events,
                                   TrafficSender traffic, std::unique_ptr<NodeTransport> transport,
                                   state::ClockReading now);

// Half the heartbeat interval, in whole milliseconds (1 s gives 500 ms).
std::chrono::milliseconds wake_period(const state::config::Config& settings);

}  // namespace kolda::cluster
