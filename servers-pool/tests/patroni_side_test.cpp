// The pool's Patroni side over stand-in nodes: primary, replica set, settings changes and its events.
#include "servers_pool/cluster/patroni_side.hpp"

#include <gtest/gtest.h>

#include "rest_stand_in.hpp"
#include "testkit/require.hpp"

namespace servers_pool::cluster {
namespace {

using namespace std::chrono_literals;
using config::PatroniCluster;
using config::PatroniNode;
using testing::RestStandIn;
using testing::run_in_runtime;
using testing::StandInBehaviour;

server::Address db(std::uint16_t port) { return server::Address::tcp("127.0.0.1", port); }

PatroniCluster cluster_of(const RestStandIn& nodes, std::size_t count) {
    PatroniCluster cluster;
    cluster.cluster_name = "test";
    cluster.single_try_timeout = config_reader::Duration::from_millis(300);
    cluster.master_check_interval = config_reader::Duration::from_secs(1);
    for (std::size_t i = 0; i < count; ++i) {
        cluster.nodes.push_back(PatroniNode{db(static_cast<std::uint16_t>(5001 + i)),
                                            testkit::require(config::RestUrl::parse(nodes.url(i)))});
    }
    return cluster;
}

TEST(PatroniSide, FollowsThePrimaryAndOffersTheOtherNodesAsReplicas) {
    std::vector<StandInBehaviour> behaviours{{.status = 503}, {.status = 200}, {.status = 503}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        PatroniSide side(cluster_of(nodes, 3));
        // Without a primary every node is a replica, and the side takes no part.
        EXPECT_EQ(side.replica_set(), (std::unordered_set<server::Address>{db(5001), db(5002), db(5003)}));
        auto idle = co_await runtime::select(side, runtime::Sleep(100ms));
        EXPECT_EQ(idle.index(), 1u);

        const server::Address primary = co_await side.find_primary();
        EXPECT_EQ(primary, db(5002));
        EXPECT_EQ(side.replica_set(), (std::unordered_set<server::Address>{db(5001), db(5003)}));
        EXPECT_TRUE(side.holds_watch());

        // The mark comes first, once.
        side.mark_replicas_stale();
        auto first = co_await runtime::select(side, runtime::Sleep(10s));
        EXPECT_EQ(first.index(), 0u);
        EXPECT_EQ(std::get<0>(first), PatroniSideEvent::ReplicasStale);

        // The primary lost: MasterDown, and both primary and watch are forgotten.
        nodes.node(1).set_status(503);
        auto lost = co_await runtime::select(side, runtime::Sleep(10s));
        EXPECT_EQ(lost.index(), 0u);
        EXPECT_EQ(std::get<0>(lost), PatroniSideEvent::MasterDown);
        EXPECT_FALSE(side.primary());
        EXPECT_FALSE(side.holds_watch());

        nodes.node(2).set_status(200);
        const server::Address next = co_await side.find_primary();
        EXPECT_EQ(next, db(5003));
    });
}

TEST(PatroniSide, ReloadedSettingsMarkChangedNodesAndSwitchWhileThePrimaryStaysConfigured) {
    std::vector<StandInBehaviour> behaviours{{.status = 200}, {.status = 503}, {.status = 503}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        PatroniSide side(cluster_of(nodes, 2));
        co_await side.find_primary();

        // The same file: a switch-over is due (and finds the same primary), the replicas stay.
        EXPECT_TRUE(side.apply_settings(cluster_of(nodes, 2)));
        auto quiet = co_await runtime::select(side, runtime::Sleep(300ms));
        EXPECT_EQ(quiet.index(), 1u);

        // A node more: the replicas are stale.
        EXPECT_TRUE(side.apply_settings(cluster_of(nodes, 3)));
        auto stale = co_await runtime::select(side, runtime::Sleep(10s));
        EXPECT_EQ(stale.index(), 0u);
        EXPECT_EQ(side.replica_set(), (std::unordered_set<server::Address>{db(5002), db(5003)}));

        // The primary's node no longer configured: no switch-over is due.
        PatroniCluster without_primary = cluster_of(nodes, 3);
        without_primary.nodes.erase(without_primary.nodes.begin());
        EXPECT_FALSE(side.apply_settings(without_primary));
    });
}

}  // namespace
}  // namespace servers_pool::cluster
