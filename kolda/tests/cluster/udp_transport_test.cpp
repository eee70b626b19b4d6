// What the node takes from the multicast transport: received batches as
// deliveries, and the check of each peer message's source address.
#include <gtest/gtest.h>

#include "kolda/cluster/udp_transport.hpp"
#include "kolda_test/scripted_node.hpp"
#include "logging/capture.hpp"

namespace {

using namespace kolda_test;

// Takes valid address literals only: the parse result is dereferenced without a check.
connection::IpAddress ip(const char* text) { return *connection::IpAddress::parse(text); }

Rpc heartbeat(std::uint32_t t) { return Rpc::Heartbeat{Term{t}}; }

TEST(UdpDeliveries, AReceivedBatchKeepsEachMessagesSource) {
    kolda::udp::ReceivedDatagrams datagrams;
    datagrams.rpcs = {ReceivedMessage{header(1, 1), heartbeat(3)}, ReceivedMessage{header(2, 1), heartbeat(3)}};
    datagrams.rpc_sources = {ip("10.0.0.1"), ip("10.0.0.2")};
    datagrams.sys = {SysMessage::Hello{}};
    datagrams.sys_sources = {ip("10.0.0.5")};
    // The batch is compared with the delivery afterwards, so this call has to leave it intact.
    // Messages and sources belong together by position, while each system message is paired with
    // its source in one struct.
    const Delivery delivery = delivery_of(datagrams);
    EXPECT_EQ(delivery.messages, datagrams.rpcs);
    EXPECT_EQ(delivery.sources, datagrams.rpc_sources);
    ASSERT_EQ(delivery.sys.size(), 1u);
    EXPECT_EQ(delivery.sys[0].message, SysMessage(SysMessage::Hello{}));
    EXPECT_EQ(delivery.sys[0].from, ip("10.0.0.5"));
}

TEST(UdpDeliveries, MessagesFromAnotherAddressThanTheirSendersAreDroppedBeforeThePass) {
    logging::LogCapture logs;
    // Members 1 (10.0.0.1), 2 (10.0.0.2) and we, 9 (10.0.1.9).
    ScriptedNode listener(listener_join());
    // The two messages of node 1 differ in their term, so the comparison below can tell which of
    // them was kept.
    const std::vector<ReceivedMessage> messages{ReceivedMessage{header(1, 1), heartbeat(3)},
                                                ReceivedMessage{header(1, 1), heartbeat(4)},
                                                ReceivedMessage{header(2, 1), heartbeat(3)}};
    // The second message claims node 1 but comes from node 2's address; the first and third match
    // the map.
    Delivery checked(messages, {}, {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.2")});
    check_senders(listener.node(), checked);
    EXPECT_EQ(checked.messages, (std::vector<ReceivedMessage>{messages[0], messages[2]}));
    // The source list shrinks in step with the messages. If it did not, the third message would be
    // paired with the wrong address.
    EXPECT_EQ(checked.sources, (std::vector<connection::IpAddress>{ip("10.0.0.1"), ip("10.0.0.2")}));
    EXPECT_EQ(logs.count_containing("dropping datagrams of node@1 sent from 10.0.0.2"), 1u);
    // A transport that knows no addresses is not second-guessed.
    Delivery unchecked(messages);
    // With an empty source list all three messages stay, including the one dropped above.
    check_senders(listener.node(), unchecked);
    EXPECT_EQ(unchecked.messages, messages);
}

TEST(UdpDeliveries, AMemberIsCheckedOnceItsAddNodeIsApplied) {
    logging::LogCapture logs;
    ScriptedNode listener(listener_join());
    // Builds a fresh delivery for each check, because `check_senders` edits its argument in place.
    auto from_twelve = [] { return Delivery({ReceivedMessage{header(12, 1), heartbeat(3)}}, {}, {ip("10.0.0.99")}); };
    // Not in the map yet: nothing to compare with (the pass ignores it itself).
    Delivery early = from_twelve();
    check_senders(listener.node(), early);
    EXPECT_EQ(early.messages.size(), 1u);
    // The leader replicates AddNode(12, 10.0.0.12) and has applied it.
    const Rpc add = Rpc::AppendEntry{
        Term{3},
        AppendEntry{LogIndex{3}, Term{3}, Term{3}, ClusterLog::AddNode{NodeId{12}, NodeRole::VELK, ip("10.0.0.12")}}};
    // The entry becomes index 4 and the header reports 4 as applied, so this single pass also puts
    // node 12 into the map.
    listener.pass(100, {ReceivedMessage{header(1, 1, 4, 4), add}});
    // A precondition for the rest: without node 12 in the map the late delivery would be kept,
    // just like the early one.
    ASSERT_TRUE(listener.node().map.contains(NodeId{12}));
    Delivery late = from_twelve();
    check_senders(listener.node(), late);
    // The same message that was kept before is now dropped, because the map holds a different
    // address for node 12.
    EXPECT_TRUE(late.messages.empty());
    EXPECT_TRUE(logs.contains(
        "dropping datagrams of node@12 sent from 10.0.0.99: its address in the cluster map is 10.0.0.12"));
}

}  // namespace
