// Elections: the leader status under peer messages and timers, vote
// counting, the candidate choice and the leader's resignation.
#include "kolda/state/election.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "kolda/state/messages.hpp"
#include "kolda/state/missing.hpp"
#include "kolda_test/state_fixture.hpp"
#include "logging/capture.hpp"

namespace {

using namespace kolda_test;

// Adds 0 or 1 for each message, since get_if gives null for a message of another kind. It serves
// the tests whose queue may hold several kinds at once.
template <typename T>
std::size_t count_of(const OutgoingQueue& queue) {
    std::size_t n = 0;
    for (const Rpc& rpc : queue) n += rpc.get_if<T>() != nullptr;
    return n;
}

// With one voter the node's own messages are a majority: 1 is above 1 / 2, which is 0 in integer
// division. A single cluster_timers call therefore carries the node through pre-vote, vote and
// leadership without any delivery from outside.
TEST(Elections, ASingleVoterElectsItselfInOnePass) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1});
    OutgoingQueue outgoing;
    NoticeList notices;
    cluster_timers(state, at_ms(10), outgoing, notices);
    EXPECT_EQ(current_leader(state), id(1));
    EXPECT_EQ(state.term, term(1));
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(), LeaderNotice(ElectionStarted{term(1)}));
    EXPECT_EQ(notices.back(), LeaderNotice(LeaderElected{term(1), id(1)}));
    EXPECT_EQ(count_of<Rpc::PreVote>(outgoing), 1u);
    EXPECT_GE(count_of<Rpc::LeaderVote>(outgoing), 1u);
    EXPECT_EQ(count_of<Rpc::Heartbeat>(outgoing), 1u);
    EXPECT_TRUE(capture.contains("new leader@1 elected on term#1, we are leader now!"));
}

TEST(Elections, ThreeVotersNeedASecondPreVote) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1, 2, 3});
    state.leader_status = LeaderKnown{at_ms(0), id(3)};
    OutgoingQueue outgoing;
    NoticeList notices;

    // Before node-timeout nothing happens.
    cluster_timers(state, at_ms(2999), outgoing, notices);
    EXPECT_TRUE(outgoing.empty());

    // The silent leader: our own pre-vote alone is no majority (1 is not above 3 / 2).
    state.nodes[id(2)].last_seen = at_ms(3000);
    // Member 2 was just seen and 3 was not, so this call puts 3 among the missing. It has to run
    // before the timers, because the candidate voted for further down depends on 3 being left out.
    update_missing(state, at_ms(3000), {});
    cluster_timers(state, at_ms(3000), outgoing, notices);
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_NE(outgoing[0].get_if<Rpc::PreVote>(), nullptr);
    ASSERT_TRUE(std::holds_alternative<PreVoting>(state.leader_status));
    EXPECT_EQ(std::get<PreVoting>(state.leader_status).votes, NodeSet{id(1)});
    EXPECT_TRUE(notices.empty());

    // The second member's pre-vote makes two of three: voting for term 1.
    outgoing.clear();
    // The pre-vote carries term 0, the term still in force. The votes become {1, 2}, and 2 is
    // above 3 / 2 = 1, so voting starts and the term goes from 0 to 1.
    const ReceivedMessage second[] = {from(2, Rpc::PreVote{term(0)}, 3)};
    node_handle_message(state, at_ms(3100), second, outgoing, notices);
    EXPECT_TRUE(std::holds_alternative<Voting>(state.leader_status));
    EXPECT_EQ(state.term, term(1));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], LeaderNotice(ElectionStarted{term(1)}));
    ASSERT_EQ(outgoing.size(), 1u);
    const auto* vote = outgoing[0].get_if<Rpc::LeaderVote>();
    ASSERT_NE(vote, nullptr);
    EXPECT_EQ(vote->term, term(1));
    // 3 is missing here, so the candidate is the highest of the others.
    EXPECT_EQ(vote->node, id(2));
}

// The vote has term 4, equal to the node's own, and the node is not voting, so there is no count
// for it to enter. No notice comes back and leader 2 stays.
TEST(Elections, ALeaderVoteOfTheCurrentTermOutsideVotingChangesNothing) {
    NodeState state = make_state(1, {1, 2, 3});
    state.term = term(4);
    state.leader_status = LeaderKnown{at_ms(0), id(2)};
    EXPECT_FALSE(leader_status_on_message(state, at_ms(5), id(3), NodeId{}, Rpc::LeaderVote{term(4), id(3)}));
    EXPECT_TRUE(std::holds_alternative<LeaderKnown>(state.leader_status));
}

// A repeated vote takes back the voter's earlier one before the new one is counted, so one voter
// adds at most one to the sum of all counts. Here voter 1 moves from 2 to 3: the count of 2 falls
// from 1 to 0 and that of 3 rises to 1.
TEST(Elections, AVoterThatVotesTwiceMovesItsVote) {
    Voting voting;
    EXPECT_FALSE(count_leader_vote(voting, 3, id(1), id(2)).won);
    EXPECT_FALSE(count_leader_vote(voting, 3, id(1), id(3)).won);
    EXPECT_EQ(voting.counts[id(2)], 0u);
    EXPECT_EQ(voting.counts[id(3)], 1u);
    // A second voter for 3 makes two of three.
    EXPECT_TRUE(count_leader_vote(voting, 3, id(2), id(3)).won);
}

TEST(Elections, AGreaterLeaderVoteWinsAndIsAnnounced) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1, 2, 3});
    state.leader_status = PreVoting{NodeSet{id(1)}, at_ms(0), std::nullopt};
    auto first = leader_status_on_message(state, at_ms(1), id(2), NodeId{}, Rpc::LeaderVote{term(1), id(3)});
    // A vote of a greater term during pre-voting starts the election here too.
    EXPECT_EQ(first, LeaderNotice(ElectionStarted{term(1)}));
    // The node is voting in term 1 by now, so a vote of that same term is counted. Nodes 2 and 3
    // have both named 3, and two of three is a majority.
    auto second = leader_status_on_message(state, at_ms(2), id(3), NodeId{}, Rpc::LeaderVote{term(1), id(3)});
    EXPECT_EQ(second, LeaderNotice(LeaderElected{term(1), id(3)}));
    EXPECT_EQ(current_leader(state), id(3));
}

TEST(Elections, AHeaderNamingLeaderZeroIsNeverAdopted) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1, 2});
    EXPECT_FALSE(leader_status_on_message(state, at_ms(1), id(2), NodeId{}, Rpc::Heartbeat{term(0)}));
    EXPECT_TRUE(std::holds_alternative<NoLeader>(state.leader_status));
    // set_leader refuses the zero id by itself too, so a direct call leaves the status as it was
    // and logs the attempt.
    set_leader(state.leader_status, at_ms(1), NodeId{}, true);
    EXPECT_TRUE(std::holds_alternative<NoLeader>(state.leader_status));
    EXPECT_TRUE(capture.contains("LeaderStatus::set_leader: seting 0 leader id"));
}

TEST(Elections, AHeartbeatDuringPreVotingRefreshesTheLastLeaderUntilTheTimeout) {
    logging::LogCapture capture;
    // A listener, so that its own timers do not join the pre-vote.
    NodeState state = make_state(1, {2, 3}, {1});
    state.leader_status = PreVoting{NodeSet{id(3)}, at_ms(0), LastLeader{at_ms(0), id(2)}};
    leader_status_on_message(state, at_ms(1000), id(2), id(2), Rpc::Heartbeat{term(0)});
    // std::get throws when the variant holds another alternative, so the test must stop here if
    // the status has changed.
    ASSERT_TRUE(std::holds_alternative<PreVoting>(state.leader_status));
    EXPECT_EQ(std::get<PreVoting>(state.leader_status).last_leader->last_contact, at_ms(1000));

    OutgoingQueue outgoing;
    NoticeList notices;
    cluster_timers(state, at_ms(4000), outgoing, notices);
    ASSERT_TRUE(std::holds_alternative<LeaderKnown>(state.leader_status));
    EXPECT_EQ(std::get<LeaderKnown>(state.leader_status).leader, id(2));
    // The restored status keeps 1000, the time of the heartbeat, and not 4000, the time of the
    // fallback. Otherwise a failed pre-vote would pass for contact with the leader and hide its
    // silence for longer.
    EXPECT_EQ(std::get<LeaderKnown>(state.leader_status).last_contact, at_ms(1000));
    EXPECT_TRUE(capture.contains("pre voting timeout"));
}

// Within one term the known leader stays, whatever leader another header names. Term 2 is above 0,
// so there the header alone is enough: leader and term are taken over and LeaderElected is
// returned without any vote being counted here.
TEST(Elections, GreaterTermHeaderReplacesTheKnownLeader) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1, 2, 3});
    state.leader_status = LeaderKnown{at_ms(0), id(2)};
    // Same term, another leader: kept.
    EXPECT_FALSE(leader_status_on_message(state, at_ms(5), id(3), id(3), Rpc::Heartbeat{term(0)}));
    EXPECT_EQ(current_leader(state), id(2));
    // Greater term: adopted.
    auto notice = leader_status_on_message(state, at_ms(6), id(3), id(3), Rpc::Heartbeat{term(2)});
    EXPECT_EQ(notice, LeaderNotice(LeaderElected{term(2), id(3)}));
    EXPECT_EQ(current_leader(state), id(3));
    EXPECT_EQ(state.term, term(2));
}

TEST(ChooseCandidate, MembersReportedMissingByTooManyAreNotEligible) {
    logging::LogCapture capture;
    struct Case {
        std::size_t reporters;
        std::uint64_t chosen;
    };
    // Four entries; 4 has the highest commit index. Two reports leave it
    // eligible (4 - 2 >= 2), three do not.
    for (const Case& c : {Case{2, 4}, Case{3, 3}}) {
        NodeState state = make_state(1, {1, 2, 3, 4});
        state.nodes[id(4)].node.commit_index = index(9);
        state.nodes[id(3)].node.commit_index = index(5);
        // The reporters are 1 to c.reporters, at most 3, so 4 does not report itself. Each report
        // sits in the missing set of the reporter's own entry.
        for (std::uint64_t reporter = 1; reporter <= c.reporters; ++reporter) {
            state.nodes[id(reporter)].node.missing.insert(id(4));
        }
        EXPECT_EQ(choose_candidate(state), id(c.chosen)) << c.reporters;
    }
}

// The sole voter is missing and the node itself is a listener, so no candidate is left.
// choose_candidate then returns the node's own id, and the caller gets no empty result to handle.
TEST(ChooseCandidate, NoEligibleVoterVotesForItself) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {2}, {1});
    state.missing_voters.insert(id(2));
    EXPECT_EQ(choose_candidate(state), id(1));
    EXPECT_TRUE(capture.contains("there is no leader candidate! voting for myself"));
}

TEST(LeaderTimers, ResignsWhenMoreThanHalfTheVotersAreMissing) {
    logging::LogCapture capture;
    struct Case {
        std::vector<std::uint64_t> missing;
        bool resigns;
    };
    // Five voters give a limit of 5 / 2 = 2: two missing are not above it and the leader stays,
    // three are and it resigns.
    for (const Case& c : {Case{{2, 3}, false}, Case{{2, 3, 4}, true}}) {
        NodeState state = make_state(1, {1, 2, 3, 4, 5});
        state.leader_status = LeaderKnown{at_ms(0), id(1)};
        for (std::uint64_t m : c.missing) {
            state.missing.insert(id(m));
            state.missing_voters.insert(id(m));
        }
        OutgoingQueue outgoing;
        NoticeList notices;
        cluster_timers(state, at_ms(100), outgoing, notices);
        EXPECT_EQ(count_of<Rpc::PreVote>(outgoing), c.resigns ? 1u : 0u) << c.missing.size();
        // The resignation's own pre-vote, fed back, starts voting at once.
        EXPECT_EQ(std::holds_alternative<Voting>(state.leader_status), c.resigns) << c.missing.size();
        EXPECT_EQ(state.term, term(c.resigns ? 1 : 0));
    }
}

TEST(LeaderTimers, HeartbeatIsDueOneIntervalAfterTheLastSend) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1, 2, 3});
    state.leader_status = LeaderKnown{at_ms(0), id(1)};
    state.last_sent = at_ms(0);
    OutgoingQueue outgoing;
    NoticeList notices;
    cluster_timers(state, at_ms(999), outgoing, notices);
    EXPECT_TRUE(outgoing.empty());
    cluster_timers(state, at_ms(1000), outgoing, notices);
    EXPECT_EQ(count_of<Rpc::Heartbeat>(outgoing), 1u);
    // The send starts a new interval. With last_sent left at 0, the heartbeat would be due again
    // on every later call.
    EXPECT_EQ(state.last_sent, at_ms(1000));
}

// A voter without a leader starts its pre-vote at once, as the single voter does at 10 ms. The
// listener stays quiet even after 100 seconds.
TEST(ClusterTimers, AListenerNeverStartsAnElection) {
    NodeState state = make_state(1, {2, 3}, {1});
    OutgoingQueue outgoing;
    NoticeList notices;
    cluster_timers(state, at_ms(100000), outgoing, notices);
    EXPECT_TRUE(outgoing.empty());
    EXPECT_TRUE(notices.empty());
    // Its own entry is refreshed all the same.
    EXPECT_EQ(state.own_entry().last_seen, at_ms(100000));
}

// The term is a 32-bit unsigned number, so 4294967295 plus 1 would wrap to 0, below the terms
// already in use. next_term stays at the largest value instead, and the two pre-votes start voting
// in that term without raising it.
TEST(Terms, AForgedLargestTermDoesNotWrap) {
    logging::LogCapture capture;
    const Term largest{std::numeric_limits<std::uint32_t>::max()};
    NodeState state = make_state(1, {1, 2, 3});
    NoticeList notices;
    node_elect(state, at_ms(1), id(2), NodeId{}, Rpc::PreVote{largest}, notices);
    node_elect(state, at_ms(2), id(3), NodeId{}, Rpc::PreVote{largest}, notices);
    EXPECT_EQ(state.term, largest);
    EXPECT_TRUE(std::holds_alternative<Voting>(state.leader_status));
    EXPECT_TRUE(capture.contains("is the largest term"));
    EXPECT_EQ(next_term(largest), largest);
}

}  // namespace
