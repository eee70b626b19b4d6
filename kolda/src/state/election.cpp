// Leader status transitions, vote counting, the candidate choice and the timers.
#include "kolda/state/election.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "kolda/state/texts.hpp"
#include "logging/logger.hpp"

namespace kolda::state {

namespace {
constexpr const char* cluster_target = "kolda::state::cluster";
constexpr const char* node_target = "kolda::state::node";

// The line a node writes to standard output when voting starts.
void print_resign(NodeId voter, NodeId leader) {
    const std::string line = fmt::format("leader resign! {} true {}\n", voter.value, leader.value);
    std::fputs(line.c_str(), stdout);
    // Flushed at once so the line is visible even when standard output is buffered.
    std::fflush(stdout);
}

// Writes the out parameter only when it returns true. During pre voting the remembered leader
// still counts as known, unless its id is zero; with no leader, or while voting, there is none.
bool known_leader(const LeaderStatus& status, NodeId& leader) {
    if (const auto* known = std::get_if<LeaderKnown>(&status)) {
        leader = known->leader;
        return true;
    }
    if (const auto* pre = std::get_if<PreVoting>(&status);
        pre && pre->last_leader && pre->last_leader->leader != NodeId{}) {
        leader = pre->last_leader->leader;
        return true;
    }
    return false;
}

// Step 5 of a message: the variant's own effect on the status.
std::optional<LeaderNotice> on_variant(NodeState& state, ClockReading now, NodeId sender, const Rpc& message,
                                       bool greater, std::optional<LeaderNotice> result) {
    const std::uint64_t v = voters(state);
    // The term moves on only after count_pre_vote has switched the status to Voting, so the notice
    // carries the new election's term. It replaces a notice left by the header leader step.
    auto voting_started = [&](bool started) {
        if (!started) return;
        state.term = next_term(state.term);
        result = ElectionStarted{state.term};
    };
    if (message.get_if<Rpc::PreVote>() != nullptr) {
        voting_started(count_pre_vote(state.leader_status, now, v, sender, true, greater));
    } else if (const auto* reply = message.get_if<Rpc::PreVoteReply>()) {
        voting_started(count_pre_vote(state.leader_status, now, v, sender, reply->granted, greater));
    } else if (const auto* vote = message.get_if<Rpc::LeaderVote>()) {
        // Taken before the status is overwritten below, because the last branch still needs to
        // know it.
        const bool was_pre_voting = std::holds_alternative<PreVoting>(state.leader_status);
        // A vote of a greater term opens an empty count, so votes of the older term cannot add to
        // it. A vote of the current term counts only while voting is under way, which also makes
        // the std::get below valid.
        if (greater) {
            state.leader_status = Voting{{}, {}, now};
        } else if (!std::holds_alternative<Voting>(state.leader_status)) {
            return result;
        }
        const VoteCount count = count_leader_vote(std::get<Voting>(state.leader_status), v, sender, vote->node);
        if (count.won) {
            // Leaving Voting closes the count: later votes of the same term return early above.
            state.leader_status = LeaderKnown{now, count.candidate};
            set_leader(state.leader_status, now, count.candidate, true);
            // The notice names the winner, which need not be this node; node_elect compares it
            // with the own id.
            result = LeaderElected{state.term, count.candidate};
        } else if (greater && was_pre_voting) {
            // Another node opened the election while this one was pre voting. The notice makes
            // node_elect answer with this node's own vote.
            result = ElectionStarted{state.term};
        }
    }
    return result;
}

}  // namespace

// A zero id leaves the status untouched. Otherwise the leader is taken over at once, except during
// pre voting in an unchanged term.
void set_leader(LeaderStatus& status, ClockReading now, NodeId leader, bool greater) {
    if (leader == NodeId{}) {
        TYRN_LOG_ERROR("kolda::state::leader", "LeaderStatus::set_leader: seting 0 leader id");
        return;
    }
    // Pre voting goes on in the same term and the leader is merely remembered, so cluster_timers
    // can return to it on timeout. A greater term ends pre voting instead.
    if (auto* pre = std::get_if<PreVoting>(&status); pre && !greater) {
        pre->last_leader = LastLeader{now, leader};
        return;
    }
    status = LeaderKnown{now, leader};
}

// Applies a message in a fixed order: term, leader named in the header, contact time of the
// sender, then the variant's own effect. Messages of an older term change nothing. The result is
// the last notice raised, so one from the variant wins over one from the header.
std::optional<LeaderNotice> leader_status_on_message(NodeState& state, ClockReading now, NodeId sender,
                                                     NodeId header_leader, const Rpc& message) {
    const Term term = message.term();
    if (term < state.term) return std::nullopt;
    // Compared before state.term is raised, since the later steps depend on whether the message
    // brought a new term.
    const bool greater = term > state.term;
    if (greater) {
        TYRN_LOG_INFO(cluster_target, "received greater term#{}", term.value);
        state.term = term;
    }
    std::optional<LeaderNotice> result;
    if (header_leader != NodeId{}) {
        NodeId known;
        const bool has_known = known_leader(state.leader_status, known);
        // Within one term a known leader stays. With leader 2 known, a header naming 3 is ignored
        // in the same term but accepted with a greater one; with no known leader it is accepted
        // either way.
        if (!(has_known && (!greater || header_leader == known))) {
            set_leader(state.leader_status, now, header_leader, greater);
            TYRN_LOG_INFO(cluster_target, "received leader@{}", header_leader.value);
            result = LeaderElected{state.term, header_leader};
        }
    }
    // Only a message from the leader itself proves contact. The zero check keeps an unset sender
    // from matching an unset leader.
    if (sender != NodeId{} && sender == current_leader(state)) {
        if (greater) {
            state.leader_status = LeaderKnown{now, sender};
        } else if (auto* known = std::get_if<LeaderKnown>(&state.leader_status)) {
            known->last_contact = now;
        } else if (auto* pre = std::get_if<PreVoting>(&state.leader_status); pre && pre->last_leader) {
            // Refreshes the remembered contact, so a return from pre voting measures silence from
            // this message.
            pre->last_leader = LastLeader{now, sender};
        }
    }
    return on_variant(state, now, sender, message, greater, result);
}

// Returns the set of pre votes to change, or null while voting runs and no reset is asked for. A
// pre voting under way keeps its votes and start time. The pointer refers into the status, so it
// must not be used after the status is assigned again.
NodeSet* enter_pre_voting(LeaderStatus& status, ClockReading now, bool reset) {
    // A reset starts empty even during voting and forgets the last leader.
    if (reset) {
        status = PreVoting{{}, now, std::nullopt};
        return &std::get<PreVoting>(status).votes;
    }
    if (auto* pre = std::get_if<PreVoting>(&status)) return &pre->votes;
    if (std::holds_alternative<Voting>(status)) return nullptr;
    std::optional<LastLeader> last;
    // The leader and its contact time are carried along so that a pre voting without majority can
    // be undone.
    if (const auto* known = std::get_if<LeaderKnown>(&status)) last = LastLeader{known->last_contact, known->leader};
    status = PreVoting{{}, now, last};
    return &std::get<PreVoting>(status).votes;
}

// Returns true exactly when it has switched the status to Voting; the caller then raises the term.
// A majority is more than half: 3 of 4 or 3 of 5.
bool count_pre_vote(LeaderStatus& status, ClockReading now, std::uint64_t v, NodeId voter, bool granted, bool reset) {
    if (!granted) {
        // A refusal withdraws an earlier vote of the same voter and still enters pre voting.
        if (NodeSet* set = enter_pre_voting(status, now, reset)) set->erase(voter);
        return false;
    }
    const NodeId leader = current_leader(status);
    // A pre vote from the current leader is its resignation and starts voting without a count.
    // Other voters, and a zero id, go through the majority count.
    if (voter == NodeId{} || voter != leader) {
        NodeSet* set = enter_pre_voting(status, now, reset);
        // Voting is already running, so a late pre vote must not start it again.
        if (set == nullptr) return false;
        set->insert(voter);
        if (set->size() <= v / 2) return false;
    }
    // Printed before the status is replaced, because the leader's id is read from it.
    print_resign(voter, current_leader(status));
    status = Voting{{}, {}, now};
    return true;
}

// Returns whether the own vote was new and whether it completed a majority. An own vote already in
// the set yields two false flags, so repeated timer runs do not send another pre vote.
SelfPreVote self_pre_vote(LeaderStatus& status, ClockReading now, std::uint64_t v, NodeId own_id) {
    if (const auto* pre = std::get_if<PreVoting>(&status); pre && pre->votes.contains(own_id)) return {false, false};
    // The reset drops the running vote and begins pre voting again with this node's vote alone.
    if (std::holds_alternative<Voting>(status)) return {true, count_pre_vote(status, now, v, own_id, true, true)};
    NodeSet* set = enter_pre_voting(status, now, false);
    set->insert(own_id);
    // Unlike count_pre_vote, this leaves the status at PreVoting on a majority; the flag tells the
    // caller to queue the election. The pointer cannot be null, as Voting was handled above.
    return {true, set->size() > v / 2};
}

// Replaces whatever status was there with a pre voting that holds just this id. It goes straight
// to Voting if the id is the current leader or one vote is already a majority.
bool start_pre_voting(LeaderStatus& status, ClockReading now, std::uint64_t v, NodeId id) {
    if (id != current_leader(status)) {
        status = PreVoting{NodeSet{id}, now, std::nullopt};
        // Integer division makes this pass for v of 0 or 1; with 2 voters, 1 > 1 is false and more
        // votes are needed.
        if (!(1 > v / 2)) return false;
    }
    print_resign(id, current_leader(status));
    status = Voting{{}, {}, now};
    return true;
}

// A voter may change its mind but counts once. With 3 voters, voter 1 choosing node 7 and then 8
// leaves 7 at 0 and 8 at 1; voter 2 choosing 8 makes 2 > 1 and wins.
VoteCount count_leader_vote(Voting& voting, std::uint64_t v, NodeId voter, NodeId candidate) {
    if (auto earlier = voting.votes.find(voter); earlier != voting.votes.end()) {
        auto count = voting.counts.find(earlier->second);
        // Takes back the earlier vote first, so repeating the same vote leaves the count
        // unchanged. The check above zero keeps the unsigned count from wrapping.
        if (count != voting.counts.end() && count->second > 0) --count->second;
    }
    voting.votes[voter] = candidate;
    const std::uint64_t count = ++voting.counts[candidate];
    return VoteCount{count > v / 2, candidate};
}

// Picks the best connected voter with the highest commit index. Nodes this one misses itself are
// passed over.
NodeId choose_candidate(const NodeState& state) {
    // Holds, for each node that is not a listener, the ids it misses together with the ids that
    // miss it. Being a set, it counts a broken pair once even when both sides report it.
    std::unordered_map<NodeId, NodeSet> trouble;
    auto listed = [](const Node& node) {
        NodeSet ids = node.missing;
        for (NodeId id : node.missing_velk) ids.insert(id);
        return ids;
    };
    for (const auto& [id, entry] : state.nodes) {
        if (!entry.listener) trouble[id] = listed(entry.node);
    }
    // Listeners cannot be candidates, but their reports about missing nodes count here.
    for (const auto& [reporter, entry] : state.nodes) {
        for (NodeId id : listed(entry.node)) {
            if (auto found = trouble.find(id); found != trouble.end()) found->second.insert(reporter);
        }
    }
    const std::uint64_t n = state.nodes.size();
    std::optional<NodeId> best;
    LogIndex best_ci;
    for (const auto& [id, troubles] : trouble) {
        if (state.missing_voters.contains(id) || state.missing_velk.contains(id)) continue;
        // The first test keeps the unsigned subtraction from wrapping. With 5 nodes, a candidate
        // with 3 troubles passes (2 < 2 is false) and one with 4 does not.
        if (troubles.size() > n || n - troubles.size() < n / 2) continue;
        const LogIndex ci = state.nodes.at(id).node.commit_index;
        // The higher id decides equal commit indexes, so the choice does not depend on the map's
        // iteration order.
        if (!best || ci > best_ci || (ci == best_ci && id > *best)) {
            best = id;
            best_ci = ci;
        }
    }
    if (best) return *best;
    TYRN_LOG_WARN(cluster_target, "there is no leader candidate! voting for myself");
    return state.own_id;
}

// Turns a status change into a notice and, where needed, the message that answers it. Listeners
// record the notice but send nothing.
std::optional<Rpc> node_elect(NodeState& state, ClockReading now, NodeId sender, NodeId header_leader,
                              const Rpc& message, NoticeList& notices) {
    const std::optional<LeaderNotice> result = leader_status_on_message(state, now, sender, header_leader, message);
    if (!result) return std::nullopt;
    notices.push_back(*result);
    if (state.listener) return std::nullopt;
    if (const auto* started = std::get_if<ElectionStarted>(&*result)) {
        TYRN_LOG_INFO(node_target, "start leader election for term#{}", started->term.value);
        return Rpc(Rpc::LeaderVote{started->term, choose_candidate(state)});
    }
    const auto& elected = std::get<LeaderElected>(*result);
    // The winner answers with a heartbeat of its term; the other nodes need no reply.
    if (elected.leader == state.own_id) {
        TYRN_LOG_INFO(node_target, "new leader@{} elected on term#{}, we are leader now!", elected.leader.value,
                      elected.term.value);
        return Rpc(Rpc::Heartbeat{state.term});
    }
    TYRN_LOG_INFO(node_target, "new leader@{} elected on term#{}.", elected.leader.value, elected.term.value);
    return std::nullopt;
}

// Handles the node's own messages as if received, so its own votes count too. Answers join the
// same list and are handled in turn: with a single voter, a pre vote can lead to a leader vote and
// that to a heartbeat.
void feed_back_outgoing(NodeState& state, ClockReading now, RpcList& list, NoticeList& notices) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Copied, because push_back below may move the list's elements while the message is in
        // use.
        const Rpc message = list[i];
        if (auto answer = node_elect(state, now, state.own_id, current_leader(state), message, notices)) {
            TYRN_LOG_INFO(node_target, "sending rpc {}", rpc_text(*answer));
            list.push_back(std::move(*answer));
        }
    }
}

namespace {

void queue_pre_vote(NodeState& state, ClockReading now, RpcList& queued) {
    state.last_sent = now;
    queued.push_back(Rpc::PreVote{state.term});
    TYRN_LOG_INFO(node_target, "sending rpc {}", rpc_text(queued.back()));
}

void queue_election(NodeState& state, ClockReading now, RpcList& queued, NoticeList& notices) {
    state.last_sent = now;
    // The new term goes into the vote and the notice only; state.term follows when cluster_timers
    // feeds the queue back.
    const Term term = next_term(state.term);
    queued.push_back(Rpc::LeaderVote{term, choose_candidate(state)});
    TYRN_LOG_INFO(node_target, "sending rpc {}", rpc_text(queued.back()));
    notices.push_back(ElectionStarted{term});
}

// Safe to call on each timer run: once the own pre vote is in the set, neither flag is set and
// nothing is queued.
void leader_silent(NodeState& state, ClockReading now, std::uint64_t v, RpcList& queued, NoticeList& notices) {
    const SelfPreVote vote = self_pre_vote(state.leader_status, now, v, state.own_id);
    if (vote.added) {
        TYRN_LOG_INFO(cluster_target, "leader is silent! start pre voting");
        queue_pre_vote(state, now, queued);
    }
    if (vote.majority) queue_election(state, now, queued, notices);
}

void follower_timers(NodeState& state, ClockReading now, RpcList& queued, NoticeList& notices) {
    const std::uint64_t v = voters(state);
    if (const auto* voting = std::get_if<Voting>(&state.leader_status)) {
        // A vote that has not run out of time is left alone. After the timeout the votes are
        // dropped and pre voting begins anew.
        if (!has_passed(voting->started.plus(state.settings.leader_voting_timeout), now)) return;
        const bool started = start_pre_voting(state.leader_status, now, v, state.own_id);
        TYRN_LOG_INFO(cluster_target, "leader voting timeout! start pre voting");
        queue_pre_vote(state, now, queued);
        if (started) queue_election(state, now, queued, notices);
        return;
    }
    // With no leader there is no contact to wait for, so pre voting starts without a timeout.
    if (std::holds_alternative<NoLeader>(state.leader_status)) {
        leader_silent(state, now, v, queued, notices);
        return;
    }
    const std::optional<ClockReading> contact = leader_last_contact(state.leader_status);
    // Without a contact time, silence cannot be measured.
    if (!contact) return;
    const NodeId leader = current_leader(state);
    // A leader listed in missing_velk is treated as silent even if it was heard from recently.
    if (has_passed(contact->plus(state.settings.node_timeout), now) || state.missing_velk.contains(leader)) {
        leader_silent(state, now, v, queued, notices);
    }
}

// The leader resigns by queuing a pre vote, without touching the status here. When it is fed back,
// count_pre_vote sees the leader as the voter and starts voting directly.
void leader_timers(NodeState& state, ClockReading now, RpcList& queued) {
    const std::uint64_t v = voters(state);
    const std::uint64_t missing = state.missing_voters.size();
    // With 5 voters, two missing are tolerated and the third makes the leader resign. The floor of
    // 1 means a single missing voter is tolerated even when v / 2 is 0.
    if (missing > std::max<std::uint64_t>(v / 2, 1)) {
        TYRN_LOG_WARN(node_target, "leader resigns: missing {} voting nodes of {}", missing, v);
        queued.push_back(Rpc::PreVote{state.term});
        TYRN_LOG_INFO(node_target, "sending rpc {}", rpc_text(queued.back()));
    }
    if (state.missing_velk.contains(state.own_id)) {
        TYRN_LOG_WARN(node_target, "leader resigns: missing velk");
        queued.push_back(Rpc::PreVote{state.term});
        TYRN_LOG_INFO(node_target, "sending rpc {}", rpc_text(queued.back()));
    }
    if (has_passed(state.last_sent.plus(state.settings.heartbeat_interval), now)) {
        state.last_sent = now;
        queued.push_back(Rpc::Heartbeat{state.term});
        TYRN_LOG_DEBUG(node_target, "sending rpc {}", rpc_text(queued.back()));
    }
}

}  // namespace

// Runs the timers, ends an expired pre voting, refreshes the own entry and then feeds the queued
// messages back before handing them out. Answers produced by the feedback therefore leave in the
// same run.
void cluster_timers(NodeState& state, ClockReading now, OutgoingQueue& outgoing, NoticeList& notices) {
    RpcList queued;
    // Listeners take no part in starting elections, but a listener that is the leader still runs
    // the leader timers.
    if (!state.listener && !is_leader(state)) {
        follower_timers(state, now, queued, notices);
    } else if (is_leader(state)) {
        leader_timers(state, now, queued);
    }
    // Checked for listeners as well, since received messages can put them into pre voting.
    if (const auto* pre = std::get_if<PreVoting>(&state.leader_status);
        pre && has_passed(pre->started.plus(state.settings.pre_voting_timeout), now)) {
        if (pre->last_leader) {
            // The old contact time is restored, not the present one, so a leader that stays silent
            // soon counts as silent again.
            state.leader_status = LeaderKnown{pre->last_leader->last_contact, pre->last_leader->leader};
        } else {
            state.leader_status = NoLeader{};
        }
        TYRN_LOG_INFO(node_target, "pre voting timeout");
    }
    // Must come before the feedback: choose_candidate reads state.nodes, and the own commit index
    // and missing sets have to be current there.
    NodeEntry& own = state.own_entry();
    own.node = Node{state.own_id,          state.commit_index, state.applied_index, state.log.minimum_index,
                    current_leader(state), state.missing,      state.missing_velk};
    own.last_seen = now;
    feed_back_outgoing(state, now, queued, notices);
    // Also covers answers added by the feedback, and delays the next heartbeat accordingly.
    if (!queued.empty()) state.last_sent = now;
    outgoing.insert(outgoing.end(), queued.begin(), queued.end());
}

}  // namespace kolda::state
