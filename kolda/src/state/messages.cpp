// Message handling of one delivery and the leader's append of a new entry.
#include "kolda/state/messages.hpp"

#include <algorithm>

#include "kolda/state/missing.hpp"
#include "kolda/state/texts.hpp"
#include "logging/logger.hpp"

namespace kolda::state {

namespace {
// Turns a delivery of received messages into changes of the node state and a list of replies, and
// lets a leader add an entry of its own. A delivery first refreshes who counts as missing, then
// goes sender by sender through handle_one, which shows a message to node_elect before it answers
// by kind. Replies gather in one local list, pass through feed_back_outgoing and then join the
// outgoing queue. Both the follower path and the leader path move the commit index together with
// the log.
constexpr const char* target = "kolda::state::node";

// Tells whether an offered entry fits behind what the log holds. A default index or one below
// minimum_index passes without a term check, since there is no held entry to compare with. With
// minimum_index 5, predecessor 3 passes in whatever term; predecessor 7 held in term 2 but
// announced as term 3 fails, and so does a predecessor that is not held.
bool previous_entry_matches(const LogBuffer& log, LogIndex pli, Term plt) {
    if (pli == LogIndex{} || pli < log.minimum_index) return true;
    const BufferedLog* held = log_get(log, pli);
    return held != nullptr && held->term == plt;
}

void answer(RpcList& answers, Rpc rpc) {
    // The text has to be made before the move below empties the message.
    TYRN_LOG_INFO(target, "sending rpc {}", rpc_text(rpc));
    answers.push_back(std::move(rpc));
}

// Decides a pre-vote from what this node knows itself: a leader gives way when too many voters are
// missing, another node when its leader is unknown, missing or silent for too long.
bool grant_pre_vote(const NodeState& state, NodeId sender, ClockReading now) {
    if (is_leader(state)) {
        // Half the voters, rounded down and at least 1, may be missing before a leader gives way:
        // with 5 voters the limit is 2, so the third missing one grants the vote; with 3 voters it
        // takes two.
        const std::uint64_t limit = std::max<std::uint64_t>(voters(state) / 2, 1);
        return state.missing_voters.size() > limit || state.missing_velk.contains(state.own_id);
    }
    const NodeId leader = current_leader(state);
    // No timeout is needed here: there is no leader to protect, the leader itself asks, or it is
    // already listed in missing_velk.
    if (leader == NodeId{} || sender == leader || state.missing_velk.contains(leader)) return true;
    // Without a recorded contact the answer is no; otherwise node_timeout must have run out since
    // the last one.
    const std::optional<ClockReading> contact = leader_last_contact(state.leader_status);
    return contact && has_passed(contact->plus(state.settings.node_timeout), now);
}

// Stores one entry from the leader and replies with that entry's index, whether it was accepted or
// refused. The check of the predecessor comes first, so a refusal leaves log and commit index
// untouched.
void handle_append_entry(NodeState& state, const AppendEntry& append, RpcList& answers) {
    const LogIndex index = append.index();
    if (!previous_entry_matches(state.log, append.prev_log_index, append.prev_log_term)) {
        answer(answers, Rpc::AppendEntryReply{state.term, false, index});
        return;
    }
    const StoreOutcome stored = store_received(state.log, index, append.log_term, append.prev_log_term, append.log);
    // If entry 6 replaces a held one while the commit index is 9, the commit index drops to 6, and
    // the raise below then finds nothing to do.
    if (stored == StoreOutcome::Replaced && state.commit_index > index) {
        // The entries after `index` are gone: the commit index may not point past what is held.
        TYRN_LOG_INFO(target, "log#{} replaced, commit index lowered from {} to {}", index.value,
                      state.commit_index.value, index.value);
        state.commit_index = index;
    }
    // This step can raise but not lower: a repeat of entry 6 under commit index 9 leaves it at 9.
    if (state.commit_index < index) {
        state.commit_index = index;
        TYRN_LOG_INFO(target, "update commit index = {}", index.value);
    }
    answer(answers, Rpc::AppendEntryReply{state.term, true, index});
}

// Takes one message through fixed stages: votes of listeners are dropped, node_elect sees the
// rest, messages of an older term end there, and what remains is answered by kind. Moving the term
// check ahead of node_elect would hide old-term messages from the election.
void handle_one(NodeState& state, ClockReading now, const ReceivedMessage& received, RpcList& answers,
                NoticeList& notices) {
    const NodeId sender = received.header.id;
    const Rpc& rpc = received.rpc;
    if (rpc.get_if<Rpc::Heartbeat>() != nullptr) {
        TYRN_LOG_DEBUG(target, "{}", received_message_text(received));
    } else {
        TYRN_LOG_INFO(target, "{}", received_message_text(received));
    }
    const bool vote = rpc.get_if<Rpc::PreVote>() != nullptr || rpc.get_if<Rpc::LeaderVote>() != nullptr;
    // The lookup with at() relies on node_handle_message having skipped senders that are not in
    // nodes; for an unknown id it would throw.
    if (vote && state.nodes.at(sender).listener) {
        TYRN_LOG_WARN(target, "node@{} is listener: ignore message {}", sender.value, rpc_text(rpc));
        return;
    }
    if (auto reply = node_elect(state, now, sender, received.header.leader, rpc, notices)) answer(answers, *reply);
    // Compared with the term as node_elect leaves it. An equal or higher term goes on.
    if (rpc.term() < state.term) {
        TYRN_LOG_INFO(target, "ignoring old term#{} msg: {}", rpc.term().value, received_message_text(received));
        return;
    }
    if (rpc.get_if<Rpc::PreVote>() != nullptr) {
        // A node that is itself a listener stays silent instead of refusing.
        if (state.listener) return;
        answer(answers, Rpc::PreVoteReply{state.term, grant_pre_vote(state, sender, now)});
    } else if (rpc.get_if<Rpc::Heartbeat>() != nullptr) {
        // Heartbeats and entries count from the current leader alone; from another sender they get
        // no reply, not even a failure.
        if (sender != current_leader(state)) return;
        // Pushed directly instead of through answer, which would log this frequent reply at info
        // level.
        answers.push_back(Rpc::Heartbeat{state.term});
        TYRN_LOG_DEBUG(target, "sending rpc {}", rpc_text(answers.back()));
    } else if (const auto* append = rpc.get_if<Rpc::AppendEntry>()) {
        if (sender != current_leader(state)) return;
        handle_append_entry(state, append->entry, answers);
    }
}

}  // namespace

// Entry point for a delivery, which may hold messages of several senders and may be empty; even
// then missing members are brought up to date.
void node_handle_message(NodeState& state, ClockReading now, std::span<const ReceivedMessage> messages,
                         OutgoingQueue& outgoing, NoticeList& notices) {
    // Must run before the messages are handled: grant_pre_vote reads missing_voters, and a voter
    // heard in this delivery should no longer be counted there.
    update_missing(state, now, messages);
    RpcList answers;
    for_each_sender_run(messages, [&](std::span<const ReceivedMessage> run) {
        const NodeId sender = run.front().header.id;
        // Returning leaves the lambda, so just this sender's run is skipped and the next one
        // follows.
        if (sender == state.own_id) return;
        if (!state.nodes.contains(sender)) {
            TYRN_LOG_WARN(target, "node@{} not in cluster: ignore message", sender.value);
            return;
        }
        for (const ReceivedMessage& received : run) handle_one(state, now, received, answers, notices);
    });
    feed_back_outgoing(state, now, answers, notices);
    // A delivery that calls for no reply leaves the time of last sending as it was.
    if (!answers.empty()) state.last_sent = now;
    outgoing.insert(outgoing.end(), answers.begin(), answers.end());
}

// Adds an entry as leader at the index after the commit index, so commit index 7 gives entry 8 in
// the current term. The commit index moves on at once, without waiting for replies. A node that is
// not leader gets an error and its state stays unchanged.
errors::Result<AppendedLog, StateError> append_new_log(NodeState& state, ClusterLog entry) {
    if (!is_leader(state)) return std::unexpected(StateError(state_error_variants::NotLeader{}));
    const LogIndex index{state.commit_index.value + 1};
    TYRN_LOG_INFO(target, "new log#{} added: {}", index.value, cluster_log_text(entry));
    // If the log refuses the entry, the caller gets the same error as from a node that is not
    // leader, and the commit index has not moved yet.
    if (!append_entry(state.log, std::move(entry), index, state.term)) {
        return std::unexpected(StateError(state_error_variants::NotLeader{}));
    }
    state.commit_index = index;
    // The node's own entry in nodes carries its own copy of the commit index, which has to keep
    // step with the state's.
    state.own_entry().node.commit_index = index;
    return AppendedLog{index, state.term};
}

}  // namespace kolda::state
