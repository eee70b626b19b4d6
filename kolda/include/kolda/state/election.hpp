#pragma once
// Elections: how the leader status follows every peer message and the
// clock, the pre-vote and vote counting, the choice of a candidate, the
// timers that start pre-votes, elections and heartbeats, and the notices
// handed to the node loop.

#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "kolda/state/node_state.hpp"

namespace kolda::state {

// The answers of one call; 16 without allocating.
using RpcList = boost::container::small_vector<Rpc, 16>;
// The node loop's queue of peer messages to send with our header.
using OutgoingQueue = std::vector<Rpc>;

// The election result of one message (nothing, an election started, a leader).
std::optional<LeaderNotice> leader_status_on_message(NodeState& state, ClockReading now, NodeId sender,
                                                     NodeId header_leader, const Rpc& message);

// Follow `leader` (never 0: that logs an error and changes nothing).
void set_leader(LeaderStatus& status, ClockReading now, NodeId leader, bool greater);
// The pre-vote set of the phase, entering one when needed; null while voting.
NodeSet* enter_pre_voting(LeaderStatus& status, ClockReading now, bool reset);
// True when voting has started.
bool count_pre_vote(LeaderStatus& status, ClockReading now, std::uint64_t voters, NodeId voter, bool granted,
                    bool reset);
struct SelfPreVote {
    bool added = false;     // our pre-vote is new in this phase
    bool majority = false;  // voting started, or the set is a majority
};
SelfPreVote self_pre_vote(LeaderStatus& status, ClockReading now, std::uint64_t voters, NodeId own_id);
bool start_pre_voting(LeaderStatus& status, ClockReading now, std::uint64_t voters, NodeId id);
struct VoteCount {
    bool won = false;
    NodeId candidate;
};
VoteCount count_leader_vote(Voting& voting, std::uint64_t voters, NodeId voter, NodeId candidate);
NodeId choose_candidate(const NodeState& state);

// The election step of one message; the message it makes us send, if any.
std::optional<Rpc> node_elect(NodeState& state, ClockReading now, NodeId sender, NodeId header_leader,
                              const Rpc& message, NoticeList& notices);
// Feeds our own messages through the election step, appending what they produce.
void feed_back_outgoing(NodeState& state, ClockReading now, RpcList& list, NoticeList& notices);
// Follower and leader timers, the pre-vote timeout and the refresh of our entry.
void cluster_timers(NodeState& state, ClockReading now, OutgoingQueue& outgoing, NoticeList& notices);

}  // namespace kolda::state
