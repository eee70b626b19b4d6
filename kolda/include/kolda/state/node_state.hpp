#pragma once
// The consensus state of one cluster member: the leader status and the
// election under way, the term, the member table with what each member last
// reported, the missing sets, the replicated log and the node's own indexes.
// Owned and changed only by the node's own task.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "kolda/state/log_buffer.hpp"
#include "kolda/state/clock.hpp"
#include "kolda/state/config.hpp"
#include "kolda/state/errors.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"

namespace kolda::state {

// A deadline has passed when it is not later than now.
inline bool has_passed(ClockReading deadline, ClockReading now) { return deadline <= now; }
// The term after `term`; at the largest term it stays there and logs an error.
Term next_term(Term term);

struct NodeEntry {
    Node node;
    ClockReading last_seen;
    // Not a voter: its pre-votes and votes are ignored, never a candidate.
    bool listener = true;
};

struct LastLeader {
    ClockReading last_contact;
    NodeId leader;
};

// No leader known, no election running.
struct NoLeader {};
// A pre-vote phase: the members that asked for or agreed to a new election.
struct PreVoting {
    NodeSet votes;
    ClockReading started;
    std::optional<LastLeader> last_leader;
};
// A leader election: votes per candidate and the candidate of each voter.
struct Voting {
    std::unordered_map<NodeId, std::uint64_t> counts;
    std::unordered_map<NodeId, NodeId> votes;
    ClockReading started;
};
// A leader is known; last contact is when it was set or last heard from.
struct LeaderKnown {
    ClockReading last_contact;
    NodeId leader;
};
using LeaderStatus = std::variant<NoLeader, PreVoting, Voting, LeaderKnown>;

struct ElectionStarted {
    Term term;
    bool operator==(const ElectionStarted&) const = default;
};
struct LeaderElected {
    Term term;
    NodeId leader;
    bool operator==(const LeaderElected&) const = default;
};
using LeaderNotice = std::variant<ElectionStarted, LeaderElected>;
using NoticeList = boost::container::small_vector<LeaderNotice, 8>;

struct NodeState {
    LeaderStatus leader_status = NoLeader{};
    config::Config settings;
    std::unordered_map<NodeId, NodeEntry> nodes;
    NodeSet missing;
    NodeSet missing_voters;
    NodeSet missing_velk;
    Term term;
    LogBuffer log;
    NodeId own_id;
    LogIndex commit_index;
    LogIndex applied_index;
    ClockReading last_sent;
    bool listener = true;

    // Our own entry; always present.
    NodeEntry& own_entry() { return nodes.at(own_id); }
    const NodeEntry& own_entry() const { return nodes.at(own_id); }
};

NodeState node_state_new(config::Config settings, NodeId own_id, ClockReading now, Term term, LogIndex applied_index,
                         LogBuffer log);

// The leader of `LeaderKnown`, the last leader of `PreVoting`, else 0.
NodeId current_leader(const LeaderStatus& status);
inline NodeId current_leader(const NodeState& state) { return current_leader(state.leader_status); }
inline bool is_leader(const NodeState& state) { return current_leader(state) == state.own_id; }
// The members whose entry is not a listener.
std::uint64_t voters(const NodeState& state);
// The last contact of the current leader, when one is followed.
std::optional<ClockReading> leader_last_contact(const LeaderStatus& status);

}  // namespace kolda::state
