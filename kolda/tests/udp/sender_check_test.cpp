// The sender check on lists of received datagrams, without sockets.
#include <gtest/gtest.h>

#include "kolda/udp/sender_check.hpp"
#include "logging/capture.hpp"
#include "udp_test_support.hpp"

namespace kolda::udp {
namespace {

// The parse result is dereferenced unchecked, so `text` must be a valid address.
connection::IpAddress ip(const char* text) { return *connection::IpAddress::parse(text); }

// Members 7 (10.0.0.7) and 8 (fd10::8).
std::map<state::NodeId, state::NodeAddress> members() {
    std::map<state::NodeId, state::NodeAddress> nodes;
    for (const auto& [id, address] : {std::pair{7u, "10.0.0.7"}, std::pair{8u, "fd10::8"}}) {
        state::NodeAddress member;
        member.id = state::NodeId{id};
        member.ip = ip(address);
        nodes[member.id] = member;
    }
    return nodes;
}

// A datagram is dropped only if the map lists its sender and the source is of the same address
// family but differs. With another family, or an unlisted sender, there is nothing to compare, so
// it is kept.
TEST(SenderCheck, KeepsWhatComesFromTheSendersAddressOrCannotBeCompared) {
    struct Case {
        const char* what;
        std::uint64_t sender;
        const char* source;
        bool kept;
    };
    const std::vector<Case> cases{
        {"from the member's address", 7, "10.0.0.7", true},
        {"from another address of its family", 7, "10.0.0.9", false},
        {"an IPv6 member from another IPv6 address", 8, "fd10::9", false},
        {"an IPv4 member over an IPv6 group", 7, "fd10::7", true},
        {"an IPv6 member over an IPv4 group", 8, "10.0.0.8", true},
        {"a sender the map does not list yet", 12, "10.0.0.99", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReceivedDatagrams datagrams;
        datagrams.rpcs.push_back(state::ReceivedMessage{test::node(c.sender), test::heartbeat(1)});
        datagrams.rpc_sources.push_back(ip(c.source));
        SenderCheck check;
        check.filter(datagrams, members());
        EXPECT_EQ(datagrams.rpcs.size(), c.kept ? 1u : 0u);
        // The sources must shrink together with the messages, since they are matched by index.
        EXPECT_EQ(datagrams.rpc_sources.size(), datagrams.rpcs.size());
    }
}

TEST(SenderCheck, WarnsOncePerSenderAndWrongAddressAndKeepsTheOrderOfTheRest) {
    logging::LogCapture logs;
    // One check serves both batches, because it remembers which sender and address it has warned
    // about; a new one per batch would warn again.
    SenderCheck check;
    std::vector<state::ReceivedMessage> messages;
    std::vector<connection::IpAddress> sources;
    // A stray claims member 7 from two addresses, between 7's own datagrams, over two batches.
    for (int batch = 0; batch < 2; ++batch) {
        // The filter removes entries in place, so both lists are filled anew for each batch.
        messages.clear();
        sources.clear();
        for (std::uint32_t term = 1; term <= 6; ++term) {
            const char* source = term % 3 == 0 ? "10.0.0.7" : term % 3 == 1 ? "10.0.0.66" : "10.0.0.67";
            messages.push_back(state::ReceivedMessage{test::node(7), test::heartbeat(term)});
            sources.push_back(ip(source));
        }
        check.filter(messages, sources, members());
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].rpc.term().value, 3u);
        EXPECT_EQ(messages[1].rpc.term().value, 6u);
        EXPECT_EQ(sources, (std::vector<connection::IpAddress>{ip("10.0.0.7"), ip("10.0.0.7")}));
    }
    // Eight datagrams are dropped over the two batches, but they form only two pairs of sender and
    // address.
    EXPECT_EQ(logs.count_containing("dropping datagrams of node@7"), 2u);
    EXPECT_TRUE(logs.contains(
        "[WARN] [kolda::udp::receiver] dropping datagrams of node@7 sent from 10.0.0.66: its address in the cluster "
        "map is 10.0.0.7"));
    EXPECT_TRUE(logs.contains("dropping datagrams of node@7 sent from 10.0.0.67"));
}

}  // namespace
}  // namespace kolda::udp
