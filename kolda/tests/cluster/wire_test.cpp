// Consensus nodes on real multicast sockets: three voters and a listener in
// one process, each on an interface of its own inside the test's own network
// namespace, elect a leader, replicate entries and follow; a datagram that
// claims a member's id from another address is dropped.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kolda/cluster/start.hpp"
#include "kolda/cluster/udp_transport.hpp"
#include "kolda/udp/batch.hpp"
#include "kolda/udp/socket.hpp"
#include "kolda_test/voter.hpp"
#include "logging/capture.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/require.hpp"

namespace {

using boost::asio::awaitable;
using namespace kolda::cluster;
using namespace std::chrono_literals;
using kolda::state::ClusterLog;
using kolda::state::NodeAddress;
using kolda::state::Rpc;

// Every wait of these tests ends by this bound.
constexpr auto bound = 20s;

// One "host" per node: an interface of its own and its address, so that
// each node's datagrams carry a source of their own.
struct Host {
    std::string interface;
    std::string address;
};
const std::vector<Host> hosts{{"v0", "198.51.100.1"},
                              {"v1", "198.51.100.2"},
                              {"w0", "198.51.101.1"},
                              {"w1", "198.51.101.2"}};
// Voters 101..103 sit on hosts 0..2 (ids clear of those the leader gives
// joining nodes); the listener joins on host 3.
constexpr std::size_t listener_host = 3;

connection::IpAddress ip_of(const Host& host) { return *connection::IpAddress::parse(host.address); }

kolda::udp::config::SocketConfig socket_config(const Host& host) {
    kolda::udp::config::SocketConfig config;
    config.group = *connection::IpSocketAddress::parse("239.1.2.5:9997");
    config.interface = host.interface;
    return config;
}

NodeConfig node_config(const Host& host) {
    NodeConfig settings;
    settings.ip = ip_of(host);
    settings.udp.socket = socket_config(host);
    return settings;
}

// Short intervals, so that an election takes a second or two, with room
// for a machine under load between heartbeats and the node timeout.
kolda::state::config::Config fast_settings() {
    using kolda::state::config::Duration;
    kolda::state::config::Config settings;
    settings.node_timeout = Duration::from_millis(2000);
    settings.pre_voting_timeout = Duration::from_millis(2000);
    settings.leader_voting_timeout = Duration::from_millis(4000);
    settings.heartbeat_interval = Duration::from_millis(100);
    settings.replication_retry_interval = Duration::from_millis(300);
    return settings;
}

std::map<NodeId, NodeAddress> voter_members() {
    std::map<NodeId, NodeAddress> members;
    for (std::uint64_t i = 0; i < 3; ++i) {
        const NodeId id{101 + i};
        kolda::state::Node info;
        info.id = id;
        members[id] = NodeAddress{id, ip_of(hosts[i]), NodeRole::VELK, 5432, 8080, info};
    }
    return members;
}

awaitable<std::optional<OwnClusterMap>> cluster_map(CommandSender& commands) {
    auto [reply, reply_rx] = runtime::oneshot::channel<OwnClusterMap>();
    if (!commands.send(NodeCommand::GetClusterMap{std::move(reply)})) co_return std::nullopt;
    auto got = co_await runtime::timeout(bound, reply_rx.recv());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

awaitable<std::optional<kolda::state::ClusterInfo>> cluster_info(CommandSender& commands) {
    auto [reply, reply_rx] = runtime::oneshot::channel<kolda::state::ClusterInfo>();
    if (!commands.send(NodeCommand::GetInfo{std::move(reply)})) co_return std::nullopt;
    auto got = co_await runtime::timeout(bound, reply_rx.recv());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

// The leader all three voters name in two looks 100 ms apart; 0 when the bound passes.
awaitable<std::uint64_t> agreed_leader(std::vector<kolda_test::RunningVoter>& voters) {
    const auto deadline = runtime::Clock::now() + bound;
    std::uint64_t last = 0;
    while (runtime::Clock::now() < deadline) {
        std::set<std::uint64_t> named;
        for (auto& voter : voters) {
            auto map = co_await cluster_map(voter.commands);
            named.insert(map ? map->map.leader.value : 0);
        }
        const std::uint64_t agreed = named.size() == 1 ? *named.begin() : 0;
        if (agreed != 0 && agreed == last) co_return agreed;
        last = agreed;
        co_await runtime::sleep(100ms);
    }
    co_return 0;
}

// Proposes LeaderReady for `id` on the leader; true once it is applied there.
awaitable<bool> propose_leader_ready(CommandSender& leader, NodeId id) {
    auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<Accepted, NodeError>>();
    auto [done, done_rx] = runtime::oneshot::channel<Completion>();
    if (!leader.send(NodeCommand::ProposeLeaderReady{id, std::move(reply), std::move(done)})) co_return false;
    auto accepted = co_await runtime::timeout(bound, reply_rx.recv());
    if (!accepted || !*accepted || !**accepted) co_return false;
    auto completed = co_await runtime::timeout(bound, done_rx.recv());
    co_return completed&&* completed && !(*completed)->failed;
}

// The pooler's join through the leader: AddNode, then a listener on real
// sockets started from the answer with the map as the leader holds it.
awaitable<std::optional<ClusterHandle>> join_listener(CommandSender& leader) {
    auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<NewNode, NodeError>>();
    auto [done, done_rx] = runtime::oneshot::channel<Completion>();
    const auto ip = ip_of(hosts[listener_host]);
    if (!leader.send(NodeCommand::ProposeAddNode{ip, NodeRole::TYRN, std::move(reply), std::move(done)})) {
        co_return std::nullopt;
    }
    auto joined = co_await runtime::timeout(bound, reply_rx.recv());
    if (!joined || !*joined || !**joined) co_return std::nullopt;
    NewNode record = std::move(***joined);
    auto completed = co_await runtime::timeout(bound, done_rx.recv());
    if (!completed || !*completed || (*completed)->failed) co_return std::nullopt;
    auto map = co_await cluster_map(leader);
    if (!map) co_return std::nullopt;
    record.map = std::move(map->map);
    auto handle = cluster_start_listener(std::move(record), node_config(hosts[listener_host]));
    if (!handle) co_return std::nullopt;
    co_return std::move(*handle);
}

// Reads events until `wanted` or the bound; true when it came.
awaitable<bool> wait_for_event(EventReceiver& events, std::function<bool(const NodeEvent&)> wanted) {
    const auto deadline = runtime::Clock::now() + bound;
    while (runtime::Clock::now() < deadline) {
        auto event = co_await runtime::timeout_at(deadline, events.recv());
        if (!event || !*event) co_return false;
        if (wanted(**event)) co_return true;
    }
    co_return false;
}

// Reads events until the channel closes (the node's task has ended); false when the bound passes first.
awaitable<bool> wait_closed(EventReceiver& events) {
    const auto deadline = runtime::Clock::now() + bound;
    for (;;) {
        auto event = co_await runtime::timeout_at(deadline, events.recv());
        if (!event) co_return false;
        if (!*event) co_return true;
    }
}

bool leader_is_ready(const NodeEvent& event, std::uint64_t leader) {
    const auto* ready = event.get_if<NodeEvent::LeaderIsReady>();
    return ready != nullptr && ready->id.value == leader;
}

// Three voters and a listener, all on real sockets.
struct WireCluster {
    std::vector<kolda_test::RunningVoter> voters;
    std::optional<ClusterHandle> listener;
    std::uint64_t leader = 0;

    CommandSender& leader_commands() { return voters[leader - 101].commands; }

    // Drops every command sender and waits, within the bound, for every node to end.
    awaitable<bool> stop() {
        bool ended = true;
        std::vector<runtime::JoinHandle<void>> tasks;
        for (auto& voter : voters) {
            { auto gone = std::move(voter.commands); }
            tasks.push_back(std::move(voter.task));
        }
        for (auto& task : tasks) ended = (co_await runtime::timeout(bound, task.join())).has_value() && ended;
        if (listener) {
            { auto gone = std::move(listener->commands); }
            ended = co_await wait_closed(listener->events) && ended;
        }
        co_return ended;
    }
};

// Starts the voters, waits for their leader and joins the listener.
awaitable<bool> start_cluster(WireCluster& cluster) {
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto voter = kolda_test::start_voter(kolda_test::voter_join(101 + i, voter_members(), fast_settings()),
                                             node_config(hosts[i]), udp_transport_factory());
        EXPECT_TRUE(voter) << (voter ? "" : voter.error().message());
        if (!voter) co_return false;
        cluster.voters.push_back(std::move(*voter));
    }
    cluster.leader = co_await agreed_leader(cluster.voters);
    EXPECT_NE(cluster.leader, 0u) << "the voters did not agree on a leader";
    if (cluster.leader == 0) co_return false;
    cluster.listener = co_await join_listener(cluster.leader_commands());
    EXPECT_TRUE(cluster.listener) << "the listener did not join";
    co_return cluster.listener.has_value();
}

class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
        links_ = testkit::require(testkit::VethPairs::make(
            {testkit::VethPair{}, {"w0", "w1", "198.51.101.1/24", "198.51.101.2/24", {}, {}, {}}}));
    }
    std::optional<testkit::VethPairs> links_;
};

TEST_F(Wire, VotersElectALeaderAndReplicateAndTheListenerFollows) {
    logging::LogCapture logs(logging::Level::Warn);
    runtime::Runtime rt(4);
    auto done = rt.block_on([&]() -> awaitable<void> {
        WireCluster cluster;
        if (co_await start_cluster(cluster)) {
            EXPECT_TRUE(co_await propose_leader_ready(cluster.leader_commands(), NodeId{cluster.leader}));
            const std::uint64_t leader = cluster.leader;
            EXPECT_TRUE(co_await wait_for_event(cluster.listener->events,
                                                [&](const NodeEvent& e) { return leader_is_ready(e, leader); }));
            auto followed = co_await cluster_map(cluster.listener->commands);
            EXPECT_TRUE(followed);
            if (followed) {
                EXPECT_EQ(followed->map.leader.value, leader);
                EXPECT_EQ(followed->map.nodes.size(), 4u);
            }
        }
        EXPECT_TRUE(co_await cluster.stop());
    });
    ASSERT_TRUE(done);
    // Every datagram came from its sender's own address.
    EXPECT_EQ(logs.count_containing("dropping datagrams"), 0u);
}

TEST_F(Wire, ADatagramClaimingAMembersIdFromAnotherAddressIsDroppedWithOneWarning) {
    logging::LogCapture logs(logging::Level::Warn);
    runtime::Runtime rt(4);
    std::uint64_t leader = 0;
    auto done = rt.block_on([&]() -> awaitable<void> {
        WireCluster cluster;
        std::optional<kolda::state::ClusterInfo> before;
        if (co_await start_cluster(cluster)) before = co_await cluster_info(cluster.listener->commands);
        EXPECT_TRUE(before);
        if (before) {
            leader = cluster.leader;
            // A stray on the listener's host claims to be the leader, with a term
            // far ahead: taken for real, it would move every node to that term.
            const kolda::state::Term forged_term{before->term.value + 50};
            auto stray = testkit::require(kolda::udp::udp_socket_join(socket_config(hosts[listener_host])));
            kolda::udp::UdpSendBuffer out(4, 1024, socket_config(hosts[listener_host]).group);
            kolda::state::Node header;
            header.id = NodeId{leader};
            header.leader = NodeId{leader};
            for (int i = 0; i < 5; ++i) {
                testkit::require(kolda::udp::udp_push_rpc(out, Rpc::Heartbeat{forged_term}));
                testkit::require(kolda::udp::udp_push_rpc(out, Rpc::PreVote{forged_term}));
                testkit::require(co_await kolda::udp::udp_flush(out, stray, header));
                co_await runtime::sleep(50ms);
            }
            // The real leader goes on: the listener applies its next entry.
            EXPECT_TRUE(co_await propose_leader_ready(cluster.leader_commands(), NodeId{leader}));
            EXPECT_TRUE(co_await wait_for_event(cluster.listener->events,
                                                [&](const NodeEvent& e) { return leader_is_ready(e, leader); }));
            for (CommandSender* commands : {&cluster.listener->commands, &cluster.leader_commands()}) {
                auto after = co_await cluster_info(*commands);
                EXPECT_TRUE(after);
                EXPECT_LT(after ? after->term.value : forged_term.value, forged_term.value);
            }
        }
        EXPECT_TRUE(co_await cluster.stop());
    });
    ASSERT_TRUE(done);
    // Ten forged datagrams; each of the four nodes warns once.
    ASSERT_NE(leader, 0u);
    EXPECT_EQ(logs.count_containing(fmt::format("dropping datagrams of node@{} sent from {}: its address in the "
                                                "cluster map is {}",
                                                leader, hosts[listener_host].address, hosts[leader - 101].address)),
              4u);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: everything this program sends stays in its own namespace.
    testkit::enter_own_network_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
