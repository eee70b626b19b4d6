// One node driven pass by pass for the kolda tests.
#include "kolda_test/scripted_node.hpp"

#include "kolda/cluster/start.hpp"
#include "kolda/state/texts.hpp"

namespace kolda_test {

// Runs one node by hand on a private bus, with an observer endpoint joined beside it. Each pass
// feeds the test's messages to the node, flushes what it sent and decodes that from the observer's
// inbox. Commands go straight to the node and share the pending queue with the passes. Time is
// whatever the caller hands to `pass`; nothing here advances it.
Node header(std::uint64_t sender, std::uint64_t leader, std::uint64_t ci, std::uint64_t ai) {
    Node node;
    node.id = NodeId{sender};
    node.leader = NodeId{leader};
    node.commit_index = LogIndex{ci};
    node.applied_index = LogIndex{ai};
    return node;
}

NewNode listener_join() {
    NewNode joined;
    joined.node_id = NodeId{9};
    joined.term = Term{3};
    joined.applied_index = LogIndex{3};
    // The last entry made here has to match the applied index above for the log to count as fully
    // applied.
    joined.logs = make_logs(1, 3, 3);
    joined.map.leader = NodeId{1};
    joined.map.nodes[NodeId{1}] = velk_address(1);
    joined.map.nodes[NodeId{2}] = velk_address(2);
    joined.map.nodes[NodeId{9}] = tyrn_address(9);
    return joined;
}

ScriptedNode::ScriptedNode(const NewNode& joined, std::size_t slots) {
    // No partition is set on this bus, so the observer gets every datagram the node publishes.
    observer_ = bus_->join(0);
    auto endpoint = bus_->join(joined.node_id.value, slots);
    endpoint_ = endpoint.get();
    auto [event_sender, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
    events_.emplace(std::move(event_receiver));
    kolda::cluster::NodeConfig settings;
    // A record whose map lacks the node falls back to the address `tyrn_address(9)` gives.
    settings.ip = joined.map.nodes.contains(joined.node_id) ? joined.map.nodes.at(joined.node_id).ip
                                                            : connection::IpAddress::v4({10, 0, 1, 9});
    node_.emplace(kolda::cluster::cluster_node_from_join(joined, settings, std::move(event_sender), {},
                                                         std::move(endpoint), at_ms(0)));
}

std::vector<std::string> ScriptedNode::pass(std::int64_t ms, std::vector<ReceivedMessage> messages,
                                            std::vector<ReceivedSys> sys) {
    // The node's inbox, which holds its own looped-back datagrams, is emptied and discarded next,
    // so the node sees only what the test injects.
    Delivery delivery(std::move(messages), std::move(sys));
    (void)endpoint_->take();
    if (delivery_pass(*node_, at_ms(ms), delivery)) {
        // If the pass or the flush fails, completions stay pending for a later pass.
        if (endpoint_->flush(own_header(*node_))) answer_completions(*node_, pending_);
    }
    Delivery seen = observer_->take();
    std::vector<std::string> sent;
    for (const ReceivedMessage& message : seen.messages) sent.push_back(kolda::state::rpc_text(message.rpc));
    // Cleared first, so the list covers this pass alone. RPCs and system messages are split, which
    // loses their order relative to each other.
    sent_sys_.clear();
    for (ReceivedSys& message : seen.sys) sent_sys_.push_back(std::move(message.message));
    return sent;
}

void ScriptedNode::command(NodeCommand command) { dispatch_command(*node_, std::move(command), pending_); }

std::vector<NodeEvent> ScriptedNode::take_events() {
    std::vector<NodeEvent> events;
    while (auto event = events_->try_recv()) events.push_back(std::move(*event));
    return events;
}

}  // namespace kolda_test
