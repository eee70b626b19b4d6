// Node commands: the proposal checks, refusals while a leader change is
// under way, the queries, and the answers of pending proposals.
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "kolda/state/log_buffer.hpp"
#include "kolda/cluster/start.hpp"
#include "kolda_test/scripted_node.hpp"
#include "logging/capture.hpp"
#include "runtime/oneshot.hpp"

namespace {

using namespace kolda_test;

// Node 1 leads voters 1 and 2 and knows the pooler node 5.
ScriptedNode leader_node() {
    // The node starts from an ordinary join record and is turned into a leader by hand further
    // down, without an election.
    NewNode joined;
    joined.node_id = NodeId{1};
    joined.term = Term{3};
    joined.applied_index = LogIndex{3};
    // Entries 1 to 3 of term 3, so the next proposal gets index 4.
    joined.logs = make_logs(1, 3, 3);
    joined.map.leader = NodeId{2};
    joined.map.nodes[NodeId{1}] = velk_address(1);
    joined.map.nodes[NodeId{2}] = velk_address(2);
    joined.map.nodes[NodeId{5}] = tyrn_address(5);
    ScriptedNode node(joined);
    // The role is held twice, in the state and in the node's own entry, and both have to agree for
    // it to count as a voter.
    node.node().state.listener = false;
    node.node().state.own_entry().listener = false;
    node.node().state.commit_index = LogIndex{3};
    // Naming itself as the leader is what makes node 1 lead; the join record's map named node 2.
    node.node().state.leader_status = kolda::state::LeaderKnown{at_ms(0), NodeId{1}};
    return node;
}

// Each row breaks one rule and leaves the earlier ones satisfied, so the message shows which check
// answered. Node 2 with the unused address 99 fails on the id, for example, while the unused id 7
// with address 2 fails on the address.
TEST(Propose, ChecksInOrder) {
    logging::LogCapture capture;
    const auto ip = [](std::uint8_t last) { return connection::IpAddress::v4({10, 0, 0, last}); };
    struct Case {
        ClusterLog entry;
        const char* refused;  // null: accepted
    };
    const Case cases[] = {
        {ClusterLog::AddNode{NodeId{2}, NodeRole::VELK, ip(99)}, "node@2 already in cluster"},
        {ClusterLog::AddNode{NodeId{7}, NodeRole::VELK, ip(2)}, "node with ip 10.0.0.2 already in cluster"},
        {ClusterLog::AddNode{NodeId{7}, NodeRole::VELK, ip(7)}, nullptr},
        {ClusterLog::VelkReady{NodeId{77}, 1, 2}, "node@77 not in cluster"},
        {ClusterLog::VelkReady{NodeId{5}, 1, 2}, "node is not velk"},
        {ClusterLog::VelkDown{NodeId{1}}, "trying to velk-down leader"},
        {ClusterLog::VelkDown{NodeId{5}}, "node is not velk"},
        {ClusterLog::RemoveNode{NodeId{1}}, "trying to remove leader"},
        {ClusterLog::RemoveNode{NodeId{77}}, "node@77 not in cluster"},
        {ClusterLog::SetLeader{NodeId{5}, Term{4}}, "velk ready node required"},
        {ClusterLog::SetLeader{NodeId{1}, Term{4}}, "our node is leader already"},
        {ClusterLog::LeaderReady{NodeId{1}}, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh node for each row, so an accepted entry cannot influence the next one.
        ScriptedNode node = leader_node();
        auto result = propose(node.node(), c.entry);
        if (c.refused == nullptr) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->index, LogIndex{4});
            // An accepted proposal raises exactly one event, carrying the entry with its new index
            // and the leader's term 3.
            EXPECT_EQ(node.take_events(), (std::vector<NodeEvent>{NodeEvent::LogAdded{
                                              kolda::state::Log{LogIndex{4}, Term{3}, Term{0}, c.entry}}}));
        } else {
            ASSERT_FALSE(result) << c.refused;
            EXPECT_EQ(result.error().message(), c.refused);
            // A refusal must leave no trace: the log keeps its three entries and no event goes
            // out.
            EXPECT_EQ(node.node().state.log.entries.size(), 3u);
            EXPECT_TRUE(node.take_events().empty());
        }
    }
}

TEST(Propose, ASetLeaderToAMissingNodeIsRefused) {
    ScriptedNode node = leader_node();
    // The only change against the plain leader. Node 2 would otherwise be an allowed target, as
    // the leader change proposed further down shows.
    node.node().state.missing.insert(NodeId{2});
    auto result = propose(node.node(), ClusterLog::SetLeader{NodeId{2}, Term{4}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cannot set leader to missing node");
}

TEST(Commands, AProposalOnAListenerFailsAtTheAppend) {
    logging::LogCapture capture;
    // A node built from the join record without the changes of leader_node stays a listener and
    // may not append.
    ScriptedNode listener(listener_join());
    auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<Accepted, NodeError>>();
    auto [done, done_rx] = runtime::oneshot::channel<Completion>();
    listener.command(NodeCommand::ProposeLeaderReady{NodeId{1}, std::move(reply), std::move(done)});
    auto answer = reply_rx.try_recv();
    ASSERT_TRUE(answer && !*answer);
    // The refusal comes from the append and is wrapped once on its way out, so the chain has two
    // levels.
    EXPECT_EQ(errors::chain_text(answer->error()),
              "error while pushing log to state\nCaused by:\n  -> current node is not leader node");
    // The completion is answered as well, so that a caller waiting on it is not left hanging.
    EXPECT_TRUE(done_rx.try_recv()->failed);
}

TEST(Commands, ProposalsWaitWhileALeaderChangeIsUnderWay) {
    logging::LogCapture capture;
    ScriptedNode node = leader_node();
    auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<Accepted, NodeError>>();
    auto [done, done_rx] = runtime::oneshot::channel<Completion>();
    node.command(NodeCommand::ProposeLeader{NodeId{2}, std::move(reply), std::move(done)});
    auto accepted = reply_rx.try_recv();
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_EQ(node.node().change_leader.phase, kolda::state::ChangeLeader::Phase::WaitingForCommit);
    // The change aims at the term after the present one: 3 becomes 4.
    EXPECT_EQ(node.node().change_leader.term, Term{4});

    auto [again, again_rx] = runtime::oneshot::channel<errors::Result<Accepted, NodeError>>();
    auto [again_done, again_done_rx] = runtime::oneshot::channel<Completion>();
    // The same target again, so it is the change already under way that gets this refused and not
    // the choice of node.
    node.command(NodeCommand::ProposeLeader{NodeId{2}, std::move(again), std::move(again_done)});
    auto refused = again_rx.try_recv();
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().message(), "log is not commited");
    EXPECT_TRUE(again_done_rx.try_recv()->failed);

    // Queries and the missing-velk report still pass.
    node.command(NodeCommand::SetMissingVelk{NodeSet{NodeId{2}}});
    // Reading the state shows that the command was carried out in the middle of the leader change.
    EXPECT_EQ(node.node().state.missing_velk, NodeSet{NodeId{2}});
}

// Checked through own_header, so the test covers what the node tells others and not just what it
// stores.
TEST(Commands, SetMissingVelkReplacesTheSetTheHeaderCarries) {
    ScriptedNode node(listener_join());
    node.command(NodeCommand::SetMissingVelk{NodeSet{NodeId{1}, NodeId{2}}});
    EXPECT_EQ(own_header(node.node()).missing_velk, (NodeSet{NodeId{1}, NodeId{2}}));
    // An empty set has to clear both ids. If the command merged the sets, 1 and 2 would remain.
    node.command(NodeCommand::SetMissingVelk{NodeSet{}});
    EXPECT_TRUE(own_header(node.node()).missing_velk.empty());
}

TEST(Commands, GetInfoListsTheBufferedLogsOldestFirst) {
    NewNode joined = listener_join();
    // The buffer starts at 5 and not at 1, so the answer must come from the logs actually held.
    joined.logs = make_logs(5, 9, 3);
    joined.applied_index = LogIndex{9};
    ScriptedNode node(joined);
    auto [reply, reply_rx] = runtime::oneshot::channel<ClusterInfo>();
    node.command(NodeCommand::GetInfo{std::move(reply)});
    auto info = reply_rx.try_recv();
    ASSERT_TRUE(info);
    std::vector<std::uint64_t> indexes;
    for (const auto& log : info->logs) indexes.push_back(log.index.value);
    EXPECT_EQ(indexes, (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
    EXPECT_EQ(info->term, Term{3});
    EXPECT_EQ(info->applied_index, LogIndex{9});
}

TEST(Commands, GetClusterMapShowsEachNodesCurrentStatus) {
    ScriptedNode node(listener_join());
    // One heartbeat from node 1 is handled first, so that there is a status to read beyond the
    // join record.
    node.pass(10, {ReceivedMessage{header(1, 1, 3, 3), Rpc::Heartbeat{Term{3}}}});
    auto [reply, reply_rx] = runtime::oneshot::channel<OwnClusterMap>();
    node.command(NodeCommand::GetClusterMap{std::move(reply)});
    auto map = reply_rx.try_recv();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->id, NodeId{9});
    EXPECT_EQ(map->map.leader, NodeId{1});
    // Taken from node 1's entry, which has to carry its commit index along with its address.
    EXPECT_EQ(map->map.nodes.at(NodeId{1}).info.commit_index, LogIndex{3});
    // The node that answers fills in its own entry too: node 9 names node 1 as the leader it
    // follows.
    EXPECT_EQ(map->map.nodes.at(NodeId{9}).info.leader, NodeId{1});
}

// A pending proposal is answered once its index is applied, and counts as failed if the entry
// found there has another term than the one proposed.
TEST(Completions, FailWhenAnotherTermTookTheIndex) {
    logging::LogCapture capture;
    ScriptedNode node(listener_join());
    struct Case {
        std::uint64_t index;
        std::uint32_t term;
        bool failed;
    };
    // The buffer holds 1 to 3 of term 3, all applied.
    for (const Case& c : {Case{3, 3, false}, Case{3, 4, true}, Case{2, 3, false}}) {
        auto [done, done_rx] = runtime::oneshot::channel<Completion>();
        node.pending().push_back(PendingCompletion{LogIndex{c.index}, Term{c.term}, std::move(done)});
        answer_completions(node.node(), node.pending());
        auto completion = done_rx.try_recv();
        ASSERT_TRUE(completion);
        EXPECT_EQ(completion->failed, c.failed) << c.index << " " << c.term;
        // Reports the term of the entry in the log, even where the proposal had asked for term 4.
        EXPECT_EQ(completion->term, Term{3});
    }
    // Not applied yet: it waits.
    auto [later, later_rx] = runtime::oneshot::channel<Completion>();
    // Index 4 is one past the last applied entry, so there is no outcome to report and the channel
    // stays empty.
    node.pending().push_back(PendingCompletion{LogIndex{4}, Term{3}, std::move(later)});
    answer_completions(node.node(), node.pending());
    EXPECT_FALSE(later_rx.try_recv());
}

TEST(ChangeLeaderTimeout, RaisesTheTermAboveBothTerms) {
    logging::LogCapture capture;
    ScriptedNode node(listener_join());
    node.node().state.term = Term{7};
    // The pending change carries term 5, below the node's own term 7, and its deadline is at 100.
    node.node().change_leader = kolda::state::ChangeLeader{
        NodeId{2}, LogIndex{3}, Term{5}, kolda::state::ChangeLeader::Phase::WaitingForTakeover, at_ms(100)};
    // Exactly at the deadline nothing happens yet; the change runs out only once the time is past
    // it.
    node.pass(100, {});
    EXPECT_EQ(node.node().state.term, Term{7});
    node.pass(101, {});
    // One above the larger of 7 and 5. Counting up from the change's own term would give 6 and
    // move the node backwards.
    EXPECT_EQ(node.node().state.term, Term{8});
    // The change is given up too, so it cannot time out a second time.
    EXPECT_EQ(node.node().change_leader.phase, kolda::state::ChangeLeader::Phase::Idle);
    EXPECT_TRUE(capture.contains("change-leader timeout (now#1000 > deadline#1000). increace term#8"));
}

TEST(ClusterMapApplyEvent, FollowsTheNodeEvents) {
    ClusterMap map;
    map.leader = NodeId{1};
    cluster_map_apply_event(map, NodeEvent::NodeAdded{velk_address(4)});
    EXPECT_TRUE(map.nodes.contains(NodeId{4}));
    cluster_map_apply_event(map, NodeEvent::LeaderChanged{NodeId{4}, Term{2}});
    EXPECT_EQ(map.leader, NodeId{4});
    cluster_map_apply_event(map, NodeEvent::NodeRemoved{velk_address(4)});
    EXPECT_FALSE(map.nodes.contains(NodeId{4}));
    // Removing the node that led must clear the leader as well, or the map would name a node it no
    // longer holds.
    EXPECT_EQ(map.leader, NodeId{0});
    // Set again because the removal left it at 0; otherwise the check after LeaderLost would pass
    // without the event doing anything.
    map.leader = NodeId{1};
    cluster_map_apply_event(map, NodeEvent::LeaderLost{Term{3}});
    EXPECT_EQ(map.leader, NodeId{0});
}

}  // namespace

namespace {

using namespace kolda_test;

TEST(DeliveryPass, ALeaderAnswersSeveralHellosWithOneClusterMap) {
    logging::LogCapture capture;
    ScriptedNode node = leader_node();
    const ReceivedSys hello{SysMessage::Hello{}, connection::IpAddress::v4({10, 0, 1, 50})};
    // Three greetings from one address arrive within a single pass, so one answer has to serve
    // them all.
    node.pass(100, {}, {hello, hello, hello});
    ASSERT_EQ(node.sent_sys().size(), 1u);
    const auto* map = node.sent_sys()[0].get_if<SysMessage::ClusterMap>();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->map.leader, NodeId{1});
    // The leader itself and the nodes 2 and 5; the sender of the greeting is not added to the map.
    EXPECT_EQ(map->map.nodes.size(), 3u);
    EXPECT_EQ(capture.count_containing("hello received, sending cluster map"), 1u);
    // A follower does not answer.
    ScriptedNode listener(listener_join());
    // The same greeting goes to a node that does not lead, so the role alone makes the difference.
    listener.pass(100, {}, {hello});
    EXPECT_TRUE(listener.sent_sys().empty());
}

TEST(DeliveryPass, MissingChangesAreReportedEnteredFirst) {
    logging::LogCapture capture;
    NewNode joined = listener_join();
    joined.map.nodes[NodeId{3}] = velk_address(3);
    joined.map.nodes[NodeId{4}] = velk_address(4);
    ScriptedNode node(joined);
    auto& state = node.node().state;
    // Before the pass 2 and 3 count as missing, so only the differences from this set should be
    // reported.
    state.missing = {NodeId{2}, NodeId{3}};
    // 2 speaks again, 3 stays silent, 4 falls silent.
    state.nodes.at(NodeId{1}).last_seen = at_ms(9000);
    // Silent since 0 when the pass runs at 10'000. Node 3 was missing already and gives no event,
    // while node 4 is new to the set.
    state.nodes.at(NodeId{3}).last_seen = at_ms(0);
    state.nodes.at(NodeId{4}).last_seen = at_ms(0);
    // The heartbeat from node 2 arrives in the same pass that works out the missing set, and it
    // has to count for that pass.
    node.pass(10'000, {ReceivedMessage{header(2, 1, 3, 3), Rpc::Heartbeat{Term{3}}}});
    EXPECT_EQ(node.take_events(), (std::vector<NodeEvent>{NodeEvent::NodesMissing{NodeSet{NodeId{4}}},
                                                          NodeEvent::NodesReturned{NodeSet{NodeId{2}}}}));
}

TEST(ClusterNodeNew, LogsTheJoinRecordsDebugForm) {
    logging::LogCapture capture;
    ScriptedNode node(listener_join());
    (void)node;
    NewNode joined = listener_join();
    // Supplies an in-memory transport and a timer that does nothing, so building the node opens no
    // socket.
    auto parts = [](const kolda::udp::config::Config&) -> errors::Result<TransportParts, kolda::udp::UdpConfigError> {
        return TransportParts{MemoryBus::make()->join(9), [](DeliverySender, std::chrono::milliseconds) {}};
    };
    auto [events, events_rx] = runtime::mpsc::unbounded<NodeEvent>();
    SystemClock clock;
    auto built = cluster_node_new(joined, NodeConfig{tyrn_address(9).ip, {}, {}}, std::move(events), {}, parts, clock);
    ASSERT_TRUE(built);
    // Only the beginning of the record is compared, through its first log entry; the map is
    // checked separately below.
    EXPECT_TRUE(
        capture.contains("new node: NewNode { node_id: NodeId(9), term: Term(3), applied_index: LogIndex(3), "
                         "logs: [Log { index: LogIndex(1), term: Term(3), prev_log_term: Term(0), payload: "
                         "RemoveNode(NodeId(101)) }"));
    EXPECT_TRUE(
        capture.contains("map: ClusterMap { leader: NodeId(1), nodes: {NodeId(1): NodeAddress { id: NodeId(1)"));
}

}  // namespace

namespace {

using namespace kolda_test;

TEST(DeliveryPass, MessagesBeyondTheBatchAreDroppedOneLineEach) {
    logging::LogCapture capture;
    // The second argument limits a batch to 2 messages.
    ScriptedNode node(listener_join(), 2);
    // Five messages for two places: two are sent, and the other three must each leave a line in
    // the log.
    for (int i = 0; i < 5; ++i) node.node().outgoing.push_back(Rpc::PreVoteReply{Term{3}, false});
    const auto sent = node.pass(100, {});
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(capture.count_containing("rpc is dropped!: udp send buffer is full"), 3u);
    // The queue is emptied in full: what did not fit is dropped and not kept for the next pass.
    EXPECT_TRUE(node.node().outgoing.empty());
}

}  // namespace
