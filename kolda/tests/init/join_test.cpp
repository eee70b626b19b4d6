// The hello exchange on a veth pair inside the test's own network namespace,
// against a scripted leader; and how the cluster map is searched for our node.
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "kolda/init/join.hpp"
#include "kolda/udp/datagram.hpp"
#include "kolda_test/scripted_leader.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/require.hpp"

namespace kolda::init {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using state::NodeAddress;
using state::NodeId;
using state::NodeRole;

// Every wait of these tests ends by this bound.
constexpr auto bound = 20s;

// For literals that are known to parse, as the result is dereferenced directly.
connection::IpAddress ip(const char* text) { return *connection::IpAddress::parse(text); }

// Both sides join the same multicast group and differ only in their interface, so what is sent on
// one end of the veth pair arrives at the other.
udp::config::SocketConfig socket_on(const char* interface) {
    udp::config::SocketConfig config;
    config.group = *connection::IpSocketAddress::parse("239.1.2.9:9995");
    config.interface = interface;
    return config;
}

// The pooler on v0 (198.51.100.1), the leader on v1.
cluster::NodeConfig pooler_settings(std::chrono::milliseconds retry) {
    cluster::NodeConfig settings;
    settings.ip = ip("198.51.100.1");
    settings.udp.socket = socket_on("v0");
    settings.hello_retry_interval = config_reader::Duration::from_millis(retry.count());
    return settings;
}

NodeAddress node(std::uint64_t id, const char* address, NodeRole role, std::optional<std::uint16_t> db = {}) {
    NodeAddress node;
    node.id = NodeId{id};
    node.ip = ip(address);
    node.role = role;
    node.db_port = db;
    node.info.id = node.id;
    return node;
}

// Nodes are keyed by their id, so a repeated id keeps the last entry. The key is read before the
// assignment moves the entry's contents away.
state::ClusterMap map_of(std::uint64_t leader, std::vector<NodeAddress> nodes) {
    state::ClusterMap map;
    map.leader = NodeId{leader};
    for (auto& entry : nodes) map.nodes[entry.id] = std::move(entry);
    return map;
}

// A consensus datagram of another member: a header and a Heartbeat.
std::vector<std::uint8_t> heartbeat_datagram() {
    // The buffer is larger than needed: the header is written at its start, the message directly
    // behind it, and the rest is cut off by the resize.
    std::vector<std::uint8_t> bytes(256);
    state::Node header;
    header.id = NodeId{2};
    auto head = testkit::require(udp::encode_node_header(header, bytes));
    auto body = testkit::require(
        udp::encode_rpc(state::Rpc::Heartbeat{state::Term{5}}, std::span(bytes).subspan(head)));
    bytes.resize(head + body);
    return bytes;
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the links are made, so that no interface is created outside the test's
        // own namespace.
        TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
        links_ = testkit::require(testkit::VethPairs::make());
    }
    std::optional<testkit::VethPairs> links_;
};

TEST_F(Discovery, TwoHellosAtOnceThenOnePerIntervalUntilTheMapAndNothingElseEndsIt) {
    struct Case {
        const char* name;
        int failing_receives;                          // receives that fail before the real ones
        std::vector<std::vector<std::uint8_t>> stray;  // sent by the leader before its map
    };
    // The stray datagrams are a few raw bytes, a consensus heartbeat and a further Hello.
    // Discovery has to pass over each of them and still return the map that follows.
    const std::vector<Case> cases{
        {"quiet group", 0, {}},
        {"stray traffic",
         0,
         {{0xde, 0xad, 0xbe, 0xef, 0x01}, heartbeat_datagram(), kolda_test::sys_datagram(state::SysMessage::Hello{})}},
        {"a receive fails", 1, {}},
    };
    constexpr auto retry = 300ms;
    const auto map = map_of(1, {node(1, "198.51.100.2", NodeRole::VELK, 5432)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        kolda_test::RecordingSysCalls sys_calls(c.failing_receives, ENOMEM);
        runtime::Runtime rt(2);
        auto got = testkit::require(rt.block_on([&]() -> awaitable<std::optional<state::ClusterMap>> {
            // The leader's socket is open before discovery starts, so it can receive the very
            // first Hello.
            auto leader = testkit::require(kolda_test::ScriptedLeader::open(socket_on("v1")));
            // Our own Hellos come back too; five of them take a few intervals.
            auto answered = runtime::spawn(leader.answer(map, 5, c.stray, bound));
            auto found = co_await runtime::timeout(bound, discover_cluster_map(pooler_settings(retry), sys_calls));
            // Joined before either return, because the task works on `leader`, which lives in this
            // coroutine.
            EXPECT_TRUE(co_await answered.join());
            if (!found || !*found) co_return std::nullopt;
            co_return std::move(**found);
        }));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, map);
        const auto sends = sys_calls.sends();
        // Three sends are the fewest that show both rules: the gap between the first two and one
        // full interval after them.
        ASSERT_GE(sends.size(), 3u);
        EXPECT_LT(sends[1] - sends[0], retry / 2) << "the second Hello follows the first at once";
        for (std::size_t i = 2; i < sends.size(); ++i) {
            // Only a lower bound, since a busy machine may delay a Hello but must not make it
            // early. With a retry of 300 ms each gap must be at least 295 ms, the 5 ms being slack
            // for the timer, while the first gap above must stay under 150 ms.
            EXPECT_GE(sends[i] - sends[i - 1], retry - 5ms) << "Hello " << i;
        }
        // One send has no log line of its own, so five sends give four lines.
        EXPECT_EQ(logs.count_containing("[INFO] [kolda::config] hello sended"), sends.size() - 1);
        // Stray datagrams are not receive errors: their case expects zero of these lines, and only
        // the failing receive adds one.
        EXPECT_EQ(logs.count_containing("error receiving udp: "), static_cast<std::size_t>(c.failing_receives));
        if (c.failing_receives > 0) {
            EXPECT_TRUE(
                logs.contains("[ERROR] [kolda::config] error receiving udp: Cannot allocate memory (os error 12)"));
        }
    }
}

// With an interface that does not exist, the socket setup fails and the join ends with a Discovery
// error instead of trying again. Only the start of the error chain is compared, which leaves the
// causes below the interface error open.
TEST_F(Discovery, AHelloSocketThatCannotBeMadeEndsTheJoin) {
    auto settings = pooler_settings(300ms);
    settings.udp.socket.interface = "nosuch0";
    runtime::Runtime rt(1);
    auto joined = testkit::require(rt.block_on(join_cluster(settings)));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), Error::Kind::Discovery);
    EXPECT_TRUE(errors::chain_text(joined.error())
                    .starts_with("cannot get cluster map\nCaused by:\n  -> error initializing udp socket\n  -> network "
                                 "interface error"))
        << errors::chain_text(joined.error());
}

TEST(OwnNode, IsThePoolerNodeWithOurAddressNeverADatabaseNode) {
    // The search reports two results independently: `own` is the pooler node with our address and
    // `database_node` the database node with it. In the case `both`, node 7 is ours and node 3 is
    // still reported. When only `database_node` is set, our address is taken, which is what the
    // error in the next test describes.
    struct Case {
        const char* name;
        std::vector<NodeAddress> nodes;
        std::optional<std::uint64_t> own;
        std::optional<std::uint64_t> database_node;
    };
    const std::vector<Case> cases{
        {"a pooler node", {node(1, "10.0.0.1", NodeRole::VELK, 5432), node(7, "10.0.0.5", NodeRole::TYRN)}, 7, {}},
        {"a database node alone", {node(3, "10.0.0.5", NodeRole::VELK, 5432)}, {}, 3},
        {"both", {node(3, "10.0.0.5", NodeRole::VELK, 5432), node(7, "10.0.0.5", NodeRole::TYRN)}, 7, 3},
        {"neither", {node(1, "10.0.0.1", NodeRole::VELK), node(2, "10.0.0.6", NodeRole::TYRN)}, {}, {}},
        {"the IPv4-mapped form is another address", {node(4, "::ffff:10.0.0.5", NodeRole::TYRN)}, {}, {}},
        {"the first pooler node of two",
         {node(8, "10.0.0.5", NodeRole::TYRN), node(9, "10.0.0.5", NodeRole::TYRN)},
         8,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto search = find_own_node(map_of(1, c.nodes), ip("10.0.0.5"));
        EXPECT_EQ(search.own ? std::optional(search.own->value) : std::nullopt, c.own);
        EXPECT_EQ(search.database_node ? std::optional(search.database_node->value) : std::nullopt, c.database_node);
    }
}

TEST(OwnNode, ADatabaseNodeWithOurAddressIsNamedInTheError) {
    const Error taken = error_variants::AddressOfDatabaseNode{ip("10.0.0.5"), NodeId{3}};
    EXPECT_EQ(errors::chain_text(taken),
              "our address 10.0.0.5 belongs to database node@3 in the cluster map, and no tyrn node has it: give "
              "tyrn an address of its own");
    EXPECT_EQ(taken.description(), "Error :: AddressOfDatabaseNode");
}

}  // namespace
}  // namespace kolda::init

// The program has its own `main` because a network namespace applies to the calling thread and the
// threads it starts later. Entering it before any test creates a runtime covers the worker threads
// as well.
int main(int argc, char** argv) {
    // Before any thread: everything this program sends stays in its own namespace.
    testkit::enter_own_network_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
