// Discovery and the primary watch against the test kit's real Patroni cluster: start-up, switch-over, failover.
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "rest_stand_in.hpp"
#include "runtime/blocking.hpp"
#include "servers_pool/cluster/patroni.hpp"
#include "testkit/patroni_env.hpp"
#include "testkit/require.hpp"

namespace servers_pool::cluster {
namespace {

using namespace std::chrono_literals;
using config::PatroniCluster;
using config::PatroniNode;
using testing::run_in_runtime;

// Nodes go in with the same order and address form that index_of compares, so an address found by
// discovery can be mapped back to a node of the environment. The one-second single_try_timeout
// both limits a node's check and spaces the attempts of discover_patroni_master.
PatroniCluster cluster_of(const testkit::PatroniEnv& env) {
    PatroniCluster cluster;
    cluster.cluster_name = "tyrn-test";
    cluster.single_try_timeout = config_reader::Duration::from_secs(1);
    for (const testkit::PatroniNodeEnv& node : env.nodes) {
        cluster.nodes.push_back(PatroniNode{server::Address::tcp(env.host, node.pg_port),
                                            testkit::require(config::RestUrl::parse(node.rest_url()))});
    }
    return cluster;
}

// The index of the node with that database address.
std::size_t index_of(const testkit::PatroniEnv& env, const server::Address& address) {
    for (std::size_t i = 0; i < env.nodes.size(); ++i) {
        if (server::Address::tcp(env.host, env.nodes[i].pg_port) == address) {
            return i;
        }
    }
    // An address outside the environment has no index to return; a default such as 0 would let the
    // later before/after comparisons run against the wrong node.
    throw std::runtime_error("not a node of the cluster: " + address.to_string());
}

class RealPatroni : public ::testing::Test {
protected:
    void SetUp() override {
        TYRN_REQUIRE_PATRONI(env_);
        // A fatal failure here keeps the test body from running, so no test starts switching or
        // killing nodes in a cluster that is not whole.
        ASSERT_TRUE(env_.wait_until_whole()) << "the cluster has no primary with running replicas";
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped early; with no nodes there is nothing
        // to wait for. Otherwise the wait lets a switched or killed cluster recover before the
        // next test uses it.
        if (!env_.nodes.empty()) {
            EXPECT_TRUE(env_.wait_until_whole()) << "the test left the cluster broken";
        }
    }

    testkit::PatroniEnv env_;
};

TEST_F(RealPatroni, DiscoveryFindsThePrimaryAndTheWatchKeepsIt) {
    logging::LogCapture log(logging::Level::Info);
    const PatroniCluster cluster = cluster_of(env_);
    std::optional<std::size_t> found;
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto primary = co_await find_patroni_master(cluster);
        EXPECT_TRUE(primary) << errors::chain_text(primary.error());
        // The ASSERT macros leave with a plain return, which a coroutine does not allow, so the
        // check is an EXPECT followed by an explicit co_return before primary is dereferenced.
        if (!primary) {
            co_return;
        }
        found = index_of(env_, primary->dbms_address);
        // Three checks, each allowed a second: a loaded machine does not fake a loss.
        auto watched = co_await start_master_watch(*primary, config_reader::Duration::from_secs(2));
        // Index 1 is the second argument, the sleep, finishing first. With a 2 s interval the
        // ticks at 0, 2 and 4 s fall inside the 4.5 s.
        auto quiet = co_await runtime::select(watched.down, runtime::Sleep(4500ms));
        EXPECT_EQ(quiet.index(), 1u) << "the watch reported a loss while the primary stayed";
    });
    ASSERT_TRUE(found);
    // Asks the database itself rather than Patroni's REST answer: PostgreSQL prints false as "f",
    // and only a server out of recovery is a primary.
    EXPECT_EQ(testkit::require(env_.query(*found, "SELECT pg_is_in_recovery()")), "f");
    EXPECT_EQ(log.count_containing("is no longer a master"), 0u);
    EXPECT_EQ(log.count_containing("Unable to check if a node is a master"), 0u);
}

TEST_F(RealPatroni, SwitchOverIsSeenByTheWatchAndTheNewPrimaryFound) {
    logging::LogCapture log(logging::Level::Info);
    const PatroniCluster cluster = cluster_of(env_);
    std::optional<std::size_t> before;
    std::optional<std::size_t> promoted;
    std::optional<std::size_t> after;
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        const PatroniNode primary = co_await discover_patroni_master(cluster);
        before = index_of(env_, primary.dbms_address);
        auto watched = co_await start_master_watch(primary, config_reader::Duration::from_millis(500));
        auto switch_over = [this] { return env_.switch_over(); };
        // The switch-over is run as a blocking call away from the coroutine, so the watch can go
        // on checking while it is in progress.
        auto switched = co_await runtime::spawn_blocking(std::move(switch_over));
        // Two layers can fail: the outer one is the blocking task, the inner one the switch-over
        // itself. Only when both hold does the double dereference give the promoted node's index.
        if (switched && *switched) {
            promoted = **switched;
        } else {
            ADD_FAILURE() << (switched ? errors::chain_text(switched->error()) : switched.error().message());
        }
        auto lost = co_await runtime::timeout(10s, watched.down.wait_master_down());
        EXPECT_TRUE(lost && *lost == MasterWatchOutcome::Down);
        // Repeats its attempts until exactly one node answers as primary, so a moment with none
        // during the change does not end the search.
        const PatroniNode next = co_await discover_patroni_master(cluster);
        after = index_of(env_, next.dbms_address);
    });
    ASSERT_TRUE(before && promoted && after);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(*after, *promoted);
    EXPECT_EQ(testkit::require(env_.query(*after, "SELECT pg_is_in_recovery()")), "f");
    // Either message may record the loss: the old primary answered that it is not one, or its
    // check failed or outlasted 250 ms, half of the 500 ms interval.
    EXPECT_GE(
        log.count_containing(" is no longer a master") + log.count_containing("Unable to check if a node is a master"),
        1u);
}

TEST_F(RealPatroni, AKilledPrimaryIsFollowedToTheNewLeader) {
    const PatroniCluster cluster = cluster_of(env_);
    std::optional<std::size_t> before;
    std::optional<std::size_t> after;
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        const PatroniNode primary = co_await discover_patroni_master(cluster);
        before = index_of(env_, primary.dbms_address);
        auto watched = co_await start_master_watch(primary, config_reader::Duration::from_millis(500));
        EXPECT_TRUE(env_.kill_postgres(*before));
        auto lost = co_await runtime::timeout(20s, watched.down.wait_master_down());
        EXPECT_TRUE(lost && *lost == MasterWatchOutcome::Down);
        // The discovery loop has no end of its own while no leader exists, so the time limit turns
        // a failover that never completes into a test failure.
        auto next = co_await runtime::timeout(30s, discover_patroni_master(cluster));
        EXPECT_TRUE(next);
        if (next) {
            after = index_of(env_, next->dbms_address);
        }
    });
    ASSERT_TRUE(before && after);
    // No target was chosen beforehand, unlike in a switch-over, so any node but the killed one is
    // accepted, provided it is out of recovery.
    EXPECT_NE(*after, *before);
    EXPECT_EQ(testkit::require(env_.query(*after, "SELECT pg_is_in_recovery()")), "f");
}

}  // namespace
}  // namespace servers_pool::cluster
