// A listener node against a scripted cluster: what it is started from,
// what it answers, and what it reports, pass by pass.
#include <gtest/gtest.h>

#include "kolda_test/scripted_node.hpp"
#include "logging/capture.hpp"

namespace {

using namespace kolda_test;

ReceivedMessage msg(Node from_header, Rpc rpc) { return ReceivedMessage{std::move(from_header), std::move(rpc)}; }

Rpc entry(std::uint32_t msg_term, std::uint64_t pli, std::uint32_t plt, std::uint32_t lt, ClusterLog log) {
    return Rpc::AppendEntry{Term{msg_term}, AppendEntry{LogIndex{pli}, Term{plt}, Term{lt}, std::move(log)}};
}

TEST(ListenerNode, StartsFromTheJoinRecordFollowingTheMapsLeader) {
    ScriptedNode listener(listener_join());
    const auto& state = listener.node().state;
    EXPECT_EQ(kolda::state::current_leader(state), NodeId{1});
    EXPECT_TRUE(state.listener);
    EXPECT_FALSE(state.nodes.at(NodeId{1}).listener);
    EXPECT_FALSE(state.nodes.at(NodeId{2}).listener);
    EXPECT_EQ(kolda::state::voters(state), 2u);
    EXPECT_EQ(state.applied_index, LogIndex{3});
    EXPECT_EQ(state.log.minimum_index, LogIndex{1});
    EXPECT_EQ(state.own_entry().node.leader, NodeId{1});
}

TEST(ListenerNode, FollowsItsLeaderAndReportsTheLeaderLostAndSet) {
    logging::LogCapture capture;
    struct Row {
        std::int64_t ms;
        std::vector<ReceivedMessage> in;
        std::vector<std::string> sent;
        std::vector<NodeEvent> events;
    };
    const Row script[] = {
        // The leader's heartbeat is answered; another member's is not.
        {0, {msg(header(1, 1, 3, 3), Rpc::Heartbeat{Term{3}})}, {"heartbeat"}, {}},
        {100, {msg(header(2, 1, 3, 3), Rpc::Heartbeat{Term{3}})}, {}, {}},
        // An entry from the leader is stored, answered and applied as far as the leader applied it.
        {200,
         {msg(header(1, 1, 4, 4), entry(3, 3, 3, 3, ClusterLog::LeaderReady{NodeId{1}}))},
         {"append-entry-success#4"},
         {NodeEvent::LeaderIsReady{NodeId{1}}}},
        // A listener never answers a pre-vote.
        {300, {msg(header(2, 1, 4, 4), Rpc::PreVote{Term{3}})}, {}, {}},
        // Silence: both are missing; a listener starts no election of its own.
        {5000, {}, {}, {NodeEvent::NodesMissing{NodeSet{NodeId{1}, NodeId{2}}}}},
        // The leader resigns: voting for term 4 starts.
        {5100,
         {msg(header(2, 0, 4, 4), Rpc::PreVote{Term{3}}), msg(header(1, 0, 4, 4), Rpc::PreVote{Term{3}})},
         {},
         {NodeEvent::NodesReturned{NodeSet{NodeId{1}, NodeId{2}}}, NodeEvent::LeaderLost{Term{4}}}},
        // Both vote for 2.
        {5200,
         {msg(header(1, 0, 4, 4), Rpc::LeaderVote{Term{4}, NodeId{2}}),
          msg(header(2, 0, 4, 4), Rpc::LeaderVote{Term{4}, NodeId{2}})},
         {},
         {NodeEvent::LeaderChanged{NodeId{2}, Term{4}}}},
        // From now on only 2's heartbeat is answered.
        {5300,
         {msg(header(1, 2, 4, 4), Rpc::Heartbeat{Term{4}}), msg(header(2, 2, 4, 4), Rpc::Heartbeat{Term{4}})},
         {"heartbeat"},
         {}},
    };
    ScriptedNode listener(listener_join());
    for (const Row& row : script) {
        EXPECT_EQ(listener.pass(row.ms, row.in), row.sent) << "at " << row.ms;
        EXPECT_EQ(listener.take_events(), row.events) << "at " << row.ms;
    }
    EXPECT_EQ(listener.node().state.term, Term{4});
    EXPECT_EQ(listener.node().state.applied_index, LogIndex{4});
}

TEST(ListenerNode, ANewLeaderIsReportedBeforeTheEntriesItSends) {
    logging::LogCapture capture;
    ScriptedNode listener(listener_join());
    // After a partition: 2 leads term 5 and its first datagram already carries an entry it applied.
    const auto sent = listener.pass(100,
                                    {msg(header(2, 2, 4, 4), entry(5, 3, 3, 5, ClusterLog::LeaderReady{NodeId{2}}))});
    EXPECT_EQ(sent, std::vector<std::string>{"append-entry-success#4"});
    EXPECT_EQ(listener.take_events(), (std::vector<NodeEvent>{NodeEvent::LeaderChanged{NodeId{2}, Term{5}},
                                                              NodeEvent::LeaderIsReady{NodeId{2}}}));
}

TEST(ListenerNode, OurOwnRemovalReportsRemovedThenStopped) {
    logging::LogCapture capture;
    ScriptedNode listener(listener_join());
    listener.pass(100, {msg(header(1, 1, 4, 4), entry(3, 3, 3, 3, ClusterLog::RemoveNode{NodeId{9}}))});
    EXPECT_EQ(listener.take_events(),
              (std::vector<NodeEvent>{NodeEvent::NodeRemoved{tyrn_address(9)}, NodeEvent::Stopped{}}));
    EXPECT_TRUE(listener.node().stopped);
}

TEST(ListenerNode, AnImpossibleEntryFromThePeerStopsTheNode) {
    logging::LogCapture capture;
    ScriptedNode listener(listener_join());
    // VelkReady for the pooler node 9: no checking leader sends it.
    listener.pass(100, {msg(header(1, 1, 4, 4), entry(3, 3, 3, 3, ClusterLog::VelkReady{NodeId{9}, 1, 2}))});
    EXPECT_EQ(listener.take_events(), std::vector<NodeEvent>{NodeEvent::Stopped{}});
    EXPECT_TRUE(listener.node().stopped);
    EXPECT_TRUE(capture.contains("error while velk-ready"));
}

}  // namespace
