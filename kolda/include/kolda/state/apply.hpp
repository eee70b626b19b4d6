#pragma once
// Applying the cluster log: how far it may be applied, compaction of what
// every member has applied, and the effect of each entry on the member
// table, the cluster map and the leader, reported as node events.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "kolda/state/commands.hpp"
#include "kolda/state/node_state.hpp"

namespace kolda::state {

// A leader change asked of this node (the old leader) by a proposal.
struct ChangeLeader {
    enum class Phase {
        Idle,                // no change under way
        WaitingForCommit,    // the SetLeader entry is proposed, not yet applied
        WaitingForTakeover,  // applied here; the new leader has until the deadline
    };
    NodeId target;
    LogIndex index;
    Term term;
    Phase phase = Phase::Idle;
    ClockReading deadline;
};

using ClusterNodes = std::map<NodeId, NodeAddress>;
using EventList = std::vector<cluster::NodeEvent>;

// The parts of a node that applying the log reads and changes.
struct ApplyTarget {
    NodeState& state;
    ClusterNodes& map;
    ChangeLeader& change_leader;
    EventList& events;
    bool& stopped;
};

struct ApplyOutcome {
    LogIndex low;  // the lowest applied index over the member table
    // An entry the log of a checking leader cannot hold: the node is stopped.
    std::optional<std::string> fault;
};
// Applies the entries up to the target index, in order, once each.
ApplyOutcome apply_logs(ApplyTarget node, ClockReading now);

// Makes `id` a listener member, inserting it at `index` when unknown.
void add_node(NodeState& state, ClockReading now, NodeId id, LogIndex index);
// Follow `leader`, a voter of the member table (0: no leader, an error line).
errors::Result<void, StateError> set_cluster_leader(NodeState& state, ClockReading now, NodeId leader);

}  // namespace kolda::state
