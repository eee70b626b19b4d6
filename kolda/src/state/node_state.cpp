// The node state's construction, the term step and the leader queries.
#include "kolda/state/node_state.hpp"

#include <limits>

#include "kolda/state/send_batch.hpp"
#include "kolda/state/texts.hpp"
#include "logging/logger.hpp"

namespace kolda::state {

// Builds the starting state of a node and answers basic questions about it: the following term,
// the leader, the last contact with it and the number of voters. A new state begins as a listener
// without a leader, holding the given log and term. The two leader queries read the same status
// and treat a running pre-vote alike, so leader and contact time belong together. send_rpc hands a
// message to a batch.
Term next_term(Term term) {
    // The value is unsigned, so one more than 4294967295 would wrap to 0, and handle_one ignores
    // messages of a lower term.
    if (term.value == std::numeric_limits<std::uint32_t>::max()) {
        TYRN_LOG_ERROR("kolda::state::node", "term#{} is the largest term: it stays", term.value);
        return term;
    }
    return Term{term.value + 1};
}

// Takes over settings and log. Commit index and applied index both start at applied_index, so the
// state begins with nothing waiting to be applied.
NodeState node_state_new(config::Config settings, NodeId own_id, ClockReading now, Term term, LogIndex applied_index,
                         LogBuffer log) {
    NodeState state;
    NodeEntry own;
    own.node = Node{own_id, applied_index, applied_index, applied_index, NodeId{}, {}, {}};
    own.last_seen = now;
    // Set here and again on the state itself: voters reads the entry's flag, handle_one the
    // state's. A fresh state thus counts 0 voters.
    own.listener = true;
    state.nodes.emplace(own_id, std::move(own));
    // Replaces the provisional minimum set above with the log's own. It has to be read before the
    // log is moved into the state below.
    state.nodes.at(own_id).node.minimum_index = log.minimum_index;
    state.leader_status = NoLeader{};
    state.settings = std::move(settings);
    state.term = term;
    state.log = std::move(log);
    state.own_id = own_id;
    state.commit_index = applied_index;
    state.applied_index = applied_index;
    state.last_sent = now;
    state.listener = true;
    return state;
}

// During a pre-vote the last leader is still named, if there was one, so messages from it keep
// being accepted. In the remaining cases the result is the default id, which callers take as no
// leader.
NodeId current_leader(const LeaderStatus& status) {
    if (const auto* known = std::get_if<LeaderKnown>(&status)) return known->leader;
    if (const auto* pre = std::get_if<PreVoting>(&status))
        return pre->last_leader ? pre->last_leader->leader : NodeId{};
    return NodeId{};
}

// Follows the same cases as current_leader, but absence is an empty optional instead of a default
// value.
std::optional<ClockReading> leader_last_contact(const LeaderStatus& status) {
    if (const auto* known = std::get_if<LeaderKnown>(&status)) return known->last_contact;
    if (const auto* pre = std::get_if<PreVoting>(&status)) {
        if (pre->last_leader) return pre->last_leader->last_contact;
    }
    return std::nullopt;
}

// Counts members that are not listeners, this node included once its own entry has lost the flag.
// Missing voters still count.
std::uint64_t voters(const NodeState& state) {
    std::uint64_t count = 0;
    for (const auto& [id, entry] : state.nodes) {
        if (!entry.listener) ++count;
    }
    return count;
}

// A message that does not go into the batch is logged and dropped; the caller gets no sign of it
// and nothing is retried here.
void send_rpc(SendBatch& batch, const Rpc& rpc) {
    if (auto pushed = batch.push_rpc(rpc); !pushed) {
        TYRN_LOG_ERROR("kolda::udp::sender", "rpc is dropped!: {}", pushed.error());
    }
}

}  // namespace kolda::state
