#pragma once
// The node record that the node loop owns, and the steps the loop runs on
// it: the command handler, the delivery pass up to the send, the answers
// of pending proposals, and the cluster map snapshot. None of them does
// I/O; the loop sends the batch between the pass and the answers.

#include <deque>
#include <memory>
#include <optional>

#include "errors/error.hpp"
#include "kolda/cluster/node_config.hpp"
#include "kolda/cluster/traffic.hpp"
#include "kolda/cluster/transport.hpp"
#include "kolda/state/apply.hpp"
#include "kolda/state/commands.hpp"
#include "kolda/state/election.hpp"
#include "kolda/state/node_state.hpp"
#include "kolda/udp/sender_check.hpp"

namespace kolda::cluster {

struct ClusterNode {
    NodeConfig settings;
    state::ChangeLeader change_leader;
    state::NodeState state;
    std::unique_ptr<NodeTransport> transport;
    state::OutgoingQueue outgoing;
    TrafficSender traffic;
    state::ClusterNodes map;
    EventSender events;
    state::ClockReading created;
    state::ClockReading last_auto_remove;
    // Set by Stop, our own removal, or an internal fault: the loop ends after this pass.
    bool stopped = false;
    // Which senders were warned about for a wrong source address.
    udp::SenderCheck sender_check;
};

// A proposal waiting for the applied index to reach its entry.
struct PendingCompletion {
    LogIndex index;
    Term term;
    CompletionSender completion;
};
using PendingQueue = std::deque<PendingCompletion>;

// Pushes an event; dropped when the receiver is gone.
void emit(ClusterNode& node, NodeEvent event);

// The current leader id with every map node's current status.
ClusterMap cluster_map_snapshot(const ClusterNode& node);
// Keeps a copy of the map and its leader in step with the node's events.
void cluster_map_apply_event(ClusterMap& map, const NodeEvent& event);

// Checks and appends one entry as leader; emits LogAdded.
errors::Result<Accepted, NodeError> propose(ClusterNode& node, state::ClusterLog entry);
// The proposals that wait for a leader change are refused (answered here);
// every other command is given back.
std::optional<NodeCommand> reject_command(NodeCommand command);
void handle_command(ClusterNode& node, NodeCommand command, PendingQueue& pending);
// The handler, after reject_command while a leader change is under way.
void dispatch_command(ClusterNode& node, NodeCommand command, PendingQueue& pending);

// Drops the peer messages of a delivery that do not come from the address
// the cluster map holds for their claimed sender (a delivery without
// sources is left as it is). Runs before the delivery pass.
void check_senders(ClusterNode& node, Delivery& delivery);

// Steps 2 to 9 of a delivery pass and the placing of the outgoing queue
// into the batch; the caller then sends the batch with `own_header`.
errors::Result<void, NodeError> delivery_pass(ClusterNode& node, state::ClockReading now, const Delivery& delivery);
// Our header as it goes out with this pass's datagrams.
state::Node own_header(const ClusterNode& node);
// Answers every pending proposal whose index the applied index reached.
void answer_completions(ClusterNode& node, PendingQueue& pending);

}  // namespace kolda::cluster
