// Multicast sockets on veth pairs inside the test's own network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "kolda/udp/batch.hpp"
#include "kolda/udp/sender_check.hpp"
#include "kolda/udp/socket.hpp"
#include "kolda/udp/transport.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"
#include "udp_test_support.hpp"

namespace kolda::udp {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so `group` must be a valid "address:port" text. The
// default "v0" is this side of the veth pair that the fixture makes; `std::nullopt` leaves the
// choice of interface to the join.
config::SocketConfig socket_config(const std::string& group, std::optional<std::string> interface = "v0") {
    config::SocketConfig config;
    config.group = *connection::IpSocketAddress::parse(group);
    config.interface = std::move(interface);
    return config;
}

std::string chain(const errors::Error& error) { return errors::chain_text(error); }

// The names of the interfaces in the kernel's order, as `ip` lists them.
std::vector<std::string> kernel_order() {
    std::vector<std::string> names;
    std::istringstream lines(testkit::require(testkit::ip({"-o", "link", "show"})));
    for (std::string line; std::getline(lines, line);) {
        // A line such as "5: v0@v1: <BROADCAST..." gives start 3, then "v0@v1" up to the next
        // colon, and "v0" once the part from '@' is cut. A name without '@', such as "lo", stays
        // whole because `find` then returns npos.
        const auto start = line.find(": ") + 2;
        auto name = line.substr(start, line.find(':', start) - start);
        names.push_back(name.substr(0, name.find('@')));
    }
    return names;
}

// Removes the links a test made (a veth pair goes with either end), so that
// the tests of one run of the program do not meet each other's.
void remove_links() {
    // Results are ignored because a test makes only some of these links, and deleting an absent
    // one fails.
    for (const char* link : {"v0", "w0", "a0", "a1"}) {
        (void)testkit::ip({"link", "del", link});
    }
}

// Gives each test a fresh veth pair with the default names and addresses. The namespace check
// comes before the links are made, so that they are not created among the host's interfaces.
// GoogleTest calls TearDown even after a failed ASSERT in the body, so the names are free again
// for the next test.
class Multicast : public ::testing::Test {
protected:
    void SetUp() override {
        TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
        testkit::require(testkit::make_veth_pair(testkit::VethPair{}));
    }
    void TearDown() override { remove_links(); }
};

// Sends one Heartbeat and one Hello from `sender` and reads them on `receiver`.
awaitable<ReceivedDatagrams> exchange(const config::SocketConfig& config) {
    auto send_socket = testkit::require(udp_socket_join(config));
    // The receiving socket has joined before anything is flushed; a datagram sent earlier would
    // have no member to be delivered to.
    UdpRecvBuffer batch(testkit::require(udp_socket_join(config)), 8, 1024);
    UdpSendBuffer out(8, 1024, config.group);
    testkit::require(udp_push_rpc(out, test::heartbeat(5)));
    testkit::require(udp_push_sys(out, state::SysMessage::Hello{}));
    // The pushes only fill the buffer. The node passed here is the one the receiver finds as the
    // header of the RPC, so it belongs to the flush and not to a single message.
    testkit::require(co_await udp_flush(out, send_socket, test::node(7)));
    // Returns as soon as one RPC and one Sys datagram are in. After five seconds it returns
    // whatever came, so callers check the sizes before they index.
    co_return co_await test::read_until(batch, 1, 1, 5000ms);
}

TEST_F(Multicast, TwoSocketsOnOneGroupReceiveEachOthersDatagramsWithTheirSource) {
    struct Case {
        std::string group;
        std::string source;
    };
    // One group per address family, each paired with the address of that family on v0, which is
    // the source the receiver has to report.
    for (const Case& c : {Case{"239.1.2.3:9999", "198.51.100.1"}, Case{"[ff15::1234]:9999", "fd10::1"}}) {
        SCOPED_TRACE(c.group);
        runtime::Runtime rt(1);
        auto got = rt.block_on(exchange(socket_config(c.group)));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->rpcs.size(), 1u);
        EXPECT_EQ(got->rpcs[0].header, test::node(7));
        EXPECT_EQ(got->rpcs[0].rpc, test::heartbeat(5));
        // Entry i of `rpc_sources` belongs to entry i of `rpcs`; the Sys lists are paired in the
        // same way.
        EXPECT_EQ(got->rpc_sources[0].to_string(), c.source);
        ASSERT_EQ(got->sys.size(), 1u);
        EXPECT_EQ(got->sys[0], state::SysMessage(state::SysMessage::Hello{}));
        EXPECT_EQ(got->sys_sources[0].to_string(), c.source);
    }
}

TEST_F(Multicast, TransportJoinsBothSocketsAndLeavesWithTheSendingOne) {
    // Installed before the transport is made, since the join lines counted below are logged during
    // that call.
    logging::LogCapture logs;
    config::Config config;
    config.socket = socket_config("239.1.2.4:9998");
    // The two capacities differ so that a mix-up between the send and the receive side would show.
    config.send_buffer_capacity = 4;
    config.recv_buffer_capacity = 2;
    auto transport = testkit::require(udp_transport_new(config));
    EXPECT_EQ(transport.sender.batch.capacity(), 4u);
    EXPECT_EQ(transport.receiver.capacity(), 2u);
    // Two lines, because the sending and the receiving socket each join the group.
    EXPECT_EQ(logs.count_containing("joined cluster multicast group 239.1.2.4:9998 on network interface 198.51.100.1"),
              2u);
    testkit::require(udp_socket_leave(config.socket, transport.sender.socket));
    EXPECT_TRUE(logs.contains("leaved multicast group 239.1.2.4:9998"));
}

TEST_F(Multicast, InterfaceProblemsAreReportedByName) {
    // Leaves v1 up but without an IPv4 address, which is the last case below.
    testkit::require(testkit::ip({"addr", "del", "198.51.100.2/24", "dev", "v1"}));
    // New links start down and without an address: w1 stays that way for the "is down" case, and
    // w0 loses its multicast flag as well.
    testkit::require(testkit::ip({"link", "add", "w0", "type", "veth", "peer", "name", "w1"}));
    testkit::require(testkit::ip({"link", "set", "w0", "multicast", "off"}));
    std::string names;
    // Collected only after w0 and w1 exist, because the error text lists every interface present.
    // The result looks like "lo", "v0" with the quotes included, in the kernel's order.
    for (const auto& name : kernel_order()) {
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
    }
    struct Case {
        std::string group;
        std::optional<std::string> interface;
        std::string text;
    };
    // Together the cases fix the order of the checks: the name, the multicast flag, the up state,
    // then the address. w1 has no IPv4 address either, yet it is reported as down.
    const std::vector<Case> cases{
        {"239.1.2.3:9999", "nope",
         "network interface error\nCaused by:\n  -> network interface 'nope' not found. present interfaces: [" + names +
             "]"},
        // Down as well, yet the multicast flag is looked at first.
        {"239.1.2.3:9999", "w0",
         "network interface error\nCaused by:\n  -> network interface 'w0' is not multicast "
         "interface"},
        {"239.1.2.3:9999", "w1", "network interface error\nCaused by:\n  -> network interface 'w1' is down"},
        {"239.1.2.3:9999", "v1",
         "network interface error\nCaused by:\n  -> ipv4 multicast group defined, but where is no ipv4 address on "
         "network interface 'v1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto made = udp_socket_join(socket_config(c.group, c.interface));
        ASSERT_FALSE(made);
        EXPECT_EQ(chain(made.error()), c.text);
    }
    // An IPv6 group needs only the interface's index.
    EXPECT_TRUE(udp_socket_join(socket_config("[ff15::1234]:9999", "v1")));
}

TEST_F(Multicast, WithoutANameTheFirstUpMulticastInterfaceWithAnAddressIsTaken) {
    auto found = find_multicast_interface(std::nullopt);
    ASSERT_TRUE(found);
    // Both ends are up and have an address, so either may come first in the interface list; the
    // test does not depend on that order.
    EXPECT_TRUE(found->name == "v0" || found->name == "v1");
    // With both ends down only loopback could be left, and that has no multicast flag by default.
    // The error names no interface since none was asked for.
    testkit::require(testkit::ip({"link", "set", "v0", "down"}));
    testkit::require(testkit::ip({"link", "set", "v1", "down"}));
    auto none = udp_socket_join(socket_config("239.1.2.3:9999", std::nullopt));
    ASSERT_FALSE(none);
    EXPECT_EQ(chain(none.error()), "network interface error\nCaused by:\n  -> cannot find multicast network interface");
}

TEST_F(Multicast, AUnicastGroupIsBoundUnjoinedAndItsLeaveDoesNothing) {
    logging::LogCapture logs;
    const auto config = socket_config("198.51.100.1:9999");
    // The join still succeeds for a unicast address: the socket is bound to it, and the wrong
    // setting shows up only as a logged error.
    auto socket = testkit::require(udp_socket_join(config));
    EXPECT_EQ(socket.local_address()->to_string(), "198.51.100.1:9999");
    EXPECT_TRUE(
        logs.contains("[ERROR] [kolda::udp::socket] 198.51.100.1:9999 is not multicast! check config "
                      "udp->socket->group"));
    EXPECT_FALSE(logs.contains("joined"));
    // Drops the lines of the join, so that the empty log below speaks for the leave alone.
    logs.clear();
    EXPECT_TRUE(udp_socket_leave(config, socket));
    EXPECT_TRUE(logs.lines().empty());
}

// Listens on `group` inside `peer`, joined on `interface` with `address`;
// true when a datagram arrives within the limit.
bool peer_receives(const testkit::PeerNamespace& peer, const std::string& interface_address, std::uint16_t port,
                   std::chrono::milliseconds limit, std::promise<void>& listening) {
    // A socket belongs to the network namespace of the thread that creates it, so the thread
    // enters the peer before calling `socket`. The promise is fulfilled on this path too, or the
    // test would wait for it forever.
    if (!peer.enter_on_this_thread()) {
        listening.set_value();
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    ::inet_pton(AF_INET, "239.1.2.3", &bound.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    // The interface is chosen by its address here, so `interface_address` must already be assigned
    // inside the peer.
    ip_mreq request{};
    ::inet_pton(AF_INET, "239.1.2.3", &request.imr_multiaddr);
    ::inet_pton(AF_INET, interface_address.c_str(), &request.imr_interface);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    // Splits the limit into whole seconds and microseconds: 3000 ms gives 3 and 0, 1500 ms would
    // give 1 and 500000.
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Signalled only after the bind and the join, so that datagrams sent from then on are queued
    // even before `recv` runs.
    listening.set_value();
    char byte[2048];
    // A timeout makes `recv` return -1, which counts as nothing received. The content is not
    // looked at.
    const bool received = ::recv(fd, byte, sizeof byte, 0) > 0;
    ::close(fd);
    return received;
}

TEST(OutgoingInterface, DatagramsLeaveByTheJoinedInterfaceWhereverTheRouteGoes) {
    TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
    // This test does not use the fixture, so a local guard removes a0 and a1 on every return,
    // including that of a failed ASSERT.
    struct Cleanup {
        ~Cleanup() { remove_links(); }
    } cleanup;
    auto dir = testkit::require(testkit::TempDir::create());
    auto joined_side = testkit::require(testkit::PeerNamespace::create(dir.path()));
    auto routed_side = testkit::require(testkit::PeerNamespace::create(dir.path()));
    // a0 (ours) - b0 (joined side); a1 (ours) - c0 (routed side); the route to 224/4 points at a1.
    testkit::require(testkit::make_veth_pair({"a0", "b0", "192.0.2.1/24", "192.0.2.2/24", {}, {}, {}}));
    testkit::require(testkit::make_veth_pair({"a1", "c0", "203.0.113.1/24", "203.0.113.2/24", {}, {}, "a1"}));
    testkit::require(joined_side.adopt_link("b0"));
    testkit::require(routed_side.adopt_link("c0"));
    // Moving a link into another namespace takes it down and drops its addresses, so both are set
    // again from inside the peer.
    for (const auto& [peer, link, address] :
         {std::tuple{&joined_side, "b0", "192.0.2.2/24"}, std::tuple{&routed_side, "c0", "203.0.113.2/24"}}) {
        testkit::require(peer->ip({"link", "set", "lo", "up"}));
        testkit::require(peer->ip({"addr", "add", address, "dev", link}));
        testkit::require(peer->ip({"link", "set", link, "up"}));
        testkit::require(peer->ip({"route", "add", "224.0.0.0/4", "dev", link}));
    }
    std::promise<void> joined_listening, routed_listening;
    auto joined_listening_done = joined_listening.get_future();
    auto routed_listening_done = routed_listening.get_future();
    // Each flag is written by one thread and read here only after that thread is joined, so no
    // lock is needed.
    bool joined_got = false, routed_got = false;
    std::thread joined_thread(
        [&] { joined_got = peer_receives(joined_side, "192.0.2.2", 9999, 3000ms, joined_listening); });
    std::thread routed_thread(
        [&] { routed_got = peer_receives(routed_side, "203.0.113.2", 9999, 3000ms, routed_listening); });
    // Nothing is sent until both peers have finished their setup; otherwise silence on the routed
    // side could just mean that it was late.
    joined_listening_done.wait();
    routed_listening_done.wait();

    runtime::Runtime rt(1);
    auto sent = rt.block_on([&]() -> awaitable<void> {
        // Joined on a0 while the route for the group points at a1: only the socket's own choice of
        // outgoing interface can bring the datagrams to the joined side.
        auto socket = testkit::require(udp_socket_join(socket_config("239.1.2.3:9999", "a0")));
        UdpSendBuffer out(2, 256, *connection::IpSocketAddress::parse("239.1.2.3:9999"));
        // A few, so that one lost to a link still coming up does not decide the test.
        for (int i = 0; i < 5; ++i) {
            testkit::require(udp_push_rpc(out, test::heartbeat(1)));
            testkit::require(co_await udp_flush(out, socket, test::node(1)));
            co_await runtime::sleep(50ms);
        }
    });
    ASSERT_TRUE(sent);
    joined_thread.join();
    // The routed side waits out its full three seconds when nothing comes, well past the roughly
    // 250 ms of sending.
    routed_thread.join();
    // This also shows that datagrams were really sent, without which the silence on the routed
    // side would prove nothing.
    EXPECT_TRUE(joined_got);
    EXPECT_FALSE(routed_got);
}

TEST_F(Multicast, RpcDatagramsFromAnotherAddressThanTheSendersAreDroppedWithOneWarning) {
    logging::LogCapture logs;
    const auto config = socket_config("239.1.2.3:9999");
    runtime::Runtime rt(1);
    auto got = rt.block_on([&]() -> awaitable<ReceivedDatagrams> {
        auto send_socket = testkit::require(udp_socket_join(config));
        UdpRecvBuffer batch(testkit::require(udp_socket_join(config)), 8, 1024);
        UdpSendBuffer out(8, 1024, config.group);
        testkit::require(udp_push_rpc(out, test::heartbeat(1)));
        // Two datagrams from node 7, so that a single warning shows it is given once and not per
        // datagram.
        testkit::require(udp_push_rpc(out, test::heartbeat(2)));
        testkit::require(co_await udp_flush(out, send_socket, test::node(7)));
        // Node 8 needs a flush of its own because the header is given per flush.
        testkit::require(udp_push_rpc(out, test::heartbeat(3)));
        testkit::require(co_await udp_flush(out, send_socket, test::node(8)));
        co_return co_await test::read_until(batch, 3, 0, 5000ms);
    });
    ASSERT_TRUE(got);
    ASSERT_EQ(got->rpcs.size(), 3u);
    std::map<state::NodeId, state::NodeAddress> nodes;
    // All three datagrams leave from 198.51.100.1. The map gives node 7 another address and node 8
    // this one, so two are dropped and one stays.
    nodes[state::NodeId{7}] = state::NodeAddress{state::NodeId{7}, *connection::IpAddress::parse("198.51.100.9")};
    nodes[state::NodeId{8}] = state::NodeAddress{state::NodeId{8}, *connection::IpAddress::parse("198.51.100.1")};
    SenderCheck check;
    // Filters the lists in place, which is why the sizes are checked again afterwards.
    check.filter(*got, nodes);
    ASSERT_EQ(got->rpcs.size(), 1u);
    EXPECT_EQ(got->rpcs[0].header.id, state::NodeId{8});
    EXPECT_EQ(logs.count_containing("dropping datagrams of node@7 sent from 198.51.100.1: its address in the cluster "
                                    "map is 198.51.100.9"),
              1u);
}

}  // namespace
}  // namespace kolda::udp

int main(int argc, char** argv) {
    // Before any thread: everything this program sends stays in its own namespace.
    testkit::enter_own_network_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
