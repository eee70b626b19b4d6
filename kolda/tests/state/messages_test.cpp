// Message handling of one delivery and the leader's append.
#include "kolda/state/messages.hpp"

#include <gtest/gtest.h>

#include "kolda_test/state_fixture.hpp"
#include "logging/capture.hpp"

namespace {

using namespace kolda_test;

// Node 1 follows leader 2 among voters 1, 2, 3 and listener 4.
NodeState follower() {
    NodeState state = make_state(1, {1, 2, 3}, {4});
    state.leader_status = LeaderKnown{at_ms(0), id(2)};
    return state;
}

// Builds the message for the entry at index pli + 1, since pli and plt describe the entry before
// it. lt is the term of the entry itself and msg_term that of the message, so a test can change
// one without the other.
ReceivedMessage append(std::uint64_t sender, std::uint64_t pli, std::uint32_t plt, std::uint32_t lt,
                       std::uint32_t msg_term = 0) {
    return from(
        sender,
        Rpc::AppendEntry{term(msg_term), AppendEntry{index(pli), term(plt), term(lt), ClusterLog::LeaderReady{id(2)}}},
        2);
}

// The two messages of 3 are separated by other senders and are answered separately, in their own
// places: a refusal, the heartbeat to leader 2, then a second refusal.
TEST(NodeHandleMessage, RunsOfSendersAreHandledInArrivalOrder) {
    logging::LogCapture capture;
    NodeState state = follower();
    OutgoingQueue outgoing;
    NoticeList notices;
    const ReceivedMessage messages[] = {
        from(3, Rpc::PreVote{term(0)}, 2),   from(9, Rpc::Heartbeat{term(0)}),  from(9, Rpc::Heartbeat{term(0)}),
        from(2, Rpc::Heartbeat{term(0)}, 2), from(3, Rpc::PreVote{term(0)}, 2),
    };
    node_handle_message(state, at_ms(500), messages, outgoing, notices);
    ASSERT_EQ(outgoing.size(), 3u);
    EXPECT_NE(outgoing[0].get_if<Rpc::PreVoteReply>(), nullptr);
    EXPECT_NE(outgoing[1].get_if<Rpc::Heartbeat>(), nullptr);
    EXPECT_NE(outgoing[2].get_if<Rpc::PreVoteReply>(), nullptr);
    // The leader was heard from 0.5 s ago: the pre-votes are refused.
    EXPECT_FALSE(outgoing[0].get_if<Rpc::PreVoteReply>()->granted);
    // One warning covers both messages of 9, as they form a single run. Messages ignored because
    // they come from a listener are logged one by one instead.
    EXPECT_EQ(capture.count_containing("node@9 not in cluster: ignore message"), 1u);
    // Answers count as sending, so the time until the next heartbeat is measured from here.
    EXPECT_EQ(state.last_sent, at_ms(500));
}

// The pre-vote has term 5, above the node's 0, and would raise the term if it were handled like a
// message from another member.
TEST(NodeHandleMessage, OurOwnDatagramsOnlyRefreshTheTable) {
    NodeState state = follower();
    OutgoingQueue outgoing;
    NoticeList notices;
    const ReceivedMessage own[] = {from(1, Rpc::PreVote{term(5)})};
    node_handle_message(state, at_ms(10), own, outgoing, notices);
    EXPECT_TRUE(outgoing.empty());
    EXPECT_EQ(state.term, term(0));
}

// Term 3 is above the node's 0 in all three messages. The votes are dropped before their term is
// looked at, so a listener cannot start an election, while its heartbeat goes on to the term
// check.
TEST(NodeHandleMessage, AListenersVotesAreIgnoredItsHeartbeatsAreNot) {
    logging::LogCapture capture;
    NodeState state = follower();
    OutgoingQueue outgoing;
    NoticeList notices;
    const ReceivedMessage votes[] = {from(4, Rpc::PreVote{term(3)}), from(4, Rpc::LeaderVote{term(3), id(4)})};
    node_handle_message(state, at_ms(10), votes, outgoing, notices);
    EXPECT_TRUE(outgoing.empty());
    EXPECT_EQ(state.term, term(0));
    EXPECT_EQ(capture.count_containing("node@4 is listener: ignore message"), 2u);

    const ReceivedMessage beat[] = {from(4, Rpc::Heartbeat{term(3)})};
    node_handle_message(state, at_ms(20), beat, outgoing, notices);
    // The greater term is taken; 4 is not the leader, so no answer.
    EXPECT_EQ(state.term, term(3));
    EXPECT_TRUE(outgoing.empty());
}

TEST(NodeHandleMessage, PreVoteDecisions) {
    struct Case {
        const char* name;
        bool leader;  // we lead; otherwise 2 does
        std::vector<std::uint64_t> missing_voters;
        std::vector<std::uint64_t> missing_velk;
        std::int64_t now_ms;  // the leader was last heard at 0, node-timeout 3 s
        bool granted;
    };
    // Five voters; the pre-vote comes from 3.
    const Case cases[] = {
        {"leader misses 3 of 5", true, {2, 4, 5}, {}, 10, true},
        {"leader misses 2 of 5", true, {4, 5}, {}, 10, false},
        {"leader misses 2 of 5, own db down", true, {4, 5}, {1}, 10, true},
        {"follower, leader fresh", false, {}, {}, 10, false},
        {"follower, leader's db down", false, {}, {2}, 10, true},
        {"follower, leader silent", false, {}, {}, 3000, true},
    };
    for (const Case& c : cases) {
        logging::LogCapture capture;
        NodeState state = make_state(1, {1, 2, 3, 4, 5});
        state.leader_status = LeaderKnown{at_ms(0), id(c.leader ? 1 : 2)};
        // Every member fresh, so that update_missing keeps the sets as set here.
        for (auto& [member, entry] : state.nodes) entry.last_seen = at_ms(c.now_ms);
        for (std::uint64_t m : c.missing_voters) {
            state.missing_voters.insert(id(m));
            state.missing.insert(id(m));
        }
        for (std::uint64_t m : c.missing_velk) state.missing_velk.insert(id(m));
        OutgoingQueue outgoing;
        NoticeList notices;
        const ReceivedMessage message[] = {from(3, Rpc::PreVote{term(0)})};
        node_handle_message(state, at_ms(c.now_ms), message, outgoing, notices);
        const Rpc::PreVoteReply* reply = nullptr;
        // Other messages may be queued with the answer, so the reply is looked for by kind and not
        // by position.
        for (const Rpc& rpc : outgoing) {
            if (rpc.get_if<Rpc::PreVoteReply>()) reply = rpc.get_if<Rpc::PreVoteReply>();
        }
        ASSERT_NE(reply, nullptr) << c.name;
        EXPECT_EQ(reply->granted, c.granted) << c.name;
    }
}

// A pre-vote from the known leader means that it has resigned. Voting starts at once, although the
// leader was heard from 10 ms ago and no majority of pre-votes exists, and the term goes from 0 to
// 1.
TEST(NodeHandleMessage, APreVoteFromTheLeaderItselfStartsVoting) {
    logging::LogCapture capture;
    NodeState state = follower();
    OutgoingQueue outgoing;
    NoticeList notices;
    const ReceivedMessage message[] = {from(2, Rpc::PreVote{term(0)}, 2)};
    node_handle_message(state, at_ms(10), message, outgoing, notices);
    EXPECT_TRUE(std::holds_alternative<Voting>(state.leader_status));
    EXPECT_EQ(state.term, term(1));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], LeaderNotice(ElectionStarted{term(1)}));
    // Our vote goes out; the old-term pre-vote itself gets no answer.
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_NE(outgoing[0].get_if<Rpc::LeaderVote>(), nullptr);
}

// The sender 3 is a voter but not the leader 2, whose heartbeat does get an answer.
TEST(NodeHandleMessage, AHeartbeatFromAnotherMemberGetsNoAnswer) {
    NodeState state = follower();
    OutgoingQueue outgoing;
    NoticeList notices;
    const ReceivedMessage beat[] = {from(3, Rpc::Heartbeat{term(0)})};
    node_handle_message(state, at_ms(10), beat, outgoing, notices);
    EXPECT_TRUE(outgoing.empty());
}

TEST(NodeHandleMessage, AppendEntryPreviousEntryCheck) {
    struct Case {
        const char* name;
        std::uint64_t pli;
        std::uint32_t plt;
        bool success;
        std::vector<std::uint64_t> held;
        std::uint64_t commit;
    };
    // The log holds 5, 6, 7 of term 1; commit index 7.
    const Case cases[] = {
        {"pli 0 always passes", 0, 9, true, {5, 6, 7}, 7},
        {"previous entry of another term", 6, 2, false, {5, 6, 7}, 7},
        {"next entry", 7, 1, true, {5, 6, 7, 8}, 8},
        {"below the minimum", 3, 1, true, {5, 6, 7}, 7},
        {"gap", 9, 1, false, {5, 6, 7}, 7},
    };
    for (const Case& c : cases) {
        logging::LogCapture capture;
        NodeState state = follower();
        state.log = log_buffer_new(make_logs(5, 7, 1));
        state.commit_index = index(7);
        OutgoingQueue outgoing;
        NoticeList notices;
        const ReceivedMessage message[] = {append(2, c.pli, c.plt, 1)};
        node_handle_message(state, at_ms(10), message, outgoing, notices);
        ASSERT_EQ(outgoing.size(), 1u) << c.name;
        const auto* reply = outgoing[0].get_if<Rpc::AppendEntryReply>();
        ASSERT_NE(reply, nullptr) << c.name;
        EXPECT_EQ(reply->success, c.success) << c.name;
        // The reply names the entry it answers, one past the previous index, on failure as well as
        // on success.
        EXPECT_EQ(reply->index, index(c.pli + 1)) << c.name;
        std::vector<std::uint64_t> held;
        for (const BufferedLog& entry : state.log.entries) held.push_back(entry.index.value);
        EXPECT_EQ(held, c.held) << c.name;
        EXPECT_EQ(state.commit_index, index(c.commit)) << c.name;
    }
}

// The entry itself would fit, as 7 of term 1 is held; the sender alone rules it out. There is no
// reply at all, not even one that reports failure.
TEST(NodeHandleMessage, AppendEntryFromANonLeaderIsIgnored) {
    NodeState state = follower();
    state.log = log_buffer_new(make_logs(5, 7, 1));
    OutgoingQueue outgoing;
    NoticeList notices;
    const ReceivedMessage message[] = {
        from(3, Rpc::AppendEntry{term(0), AppendEntry{index(7), term(1), term(1), ClusterLog::LeaderReady{id(3)}}})};
    node_handle_message(state, at_ms(10), message, outgoing, notices);
    EXPECT_TRUE(outgoing.empty());
    EXPECT_EQ(state.log.entries.size(), 3u);
}

TEST(NodeHandleMessage, AReplacedEntryLowersTheCommitIndexToTheNewestHeld) {
    logging::LogCapture capture;
    NodeState state = follower();
    state.log = log_buffer_new(make_logs(5, 9, 1));
    state.commit_index = index(9);
    OutgoingQueue outgoing;
    NoticeList notices;
    // The new leader's entry 7 has term 2: 8 and 9 are dropped.
    const ReceivedMessage message[] = {append(2, 6, 1, 2)};
    node_handle_message(state, at_ms(10), message, outgoing, notices);
    EXPECT_EQ(state.log.newest_index(), index(7));
    // Left at 9, the commit index would point past the newest entry held.
    EXPECT_EQ(state.commit_index, index(7));
}

// A refusal must leave the log and the commit index untouched. As leader, the node places the
// entry at its commit index plus one, 7 + 1 = 8, and gives it the current term 3, not the term 1
// of the entries before it.
TEST(AppendNewLog, FollowerIsRefusedLeaderAppendsAfterItsCommitIndex) {
    logging::LogCapture capture;
    NodeState state = follower();
    state.log = log_buffer_new(make_logs(5, 7, 1));
    state.commit_index = index(7);
    auto refused = append_new_log(state, ClusterLog::LeaderReady{id(1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "current node is not leader node");
    EXPECT_EQ(state.log.entries.size(), 3u);
    EXPECT_EQ(state.commit_index, index(7));

    state.leader_status = LeaderKnown{at_ms(0), id(1)};
    state.term = term(3);
    auto appended = append_new_log(state, ClusterLog::LeaderReady{id(1)});
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->index, index(8));
    EXPECT_EQ(appended->term, term(3));
    EXPECT_EQ(state.commit_index, index(8));
    // The commit index is kept twice, in the state and in the node's own table entry.
    // replication_progress reads the table entries, so both have to move together.
    EXPECT_EQ(state.own_entry().node.commit_index, index(8));
    EXPECT_TRUE(capture.contains("new log#8 added: leader-ready"));
}

}  // namespace
