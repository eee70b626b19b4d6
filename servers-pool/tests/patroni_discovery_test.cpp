// Patroni primary discovery against stand-in nodes: one primary, two, none, slow and unreachable nodes, retries.
#include "servers_pool/cluster/patroni.hpp"

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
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

// The database port serves to tell nodes apart in results and log lines; the checks themselves go
// to the REST URL.
PatroniNode node_at(std::string url, std::uint16_t db_port) {
    return PatroniNode{server::Address::tcp("127.0.0.1", db_port), testkit::require(config::RestUrl::parse(url))};
}

// One node per stand-in, in the given order, database ports 5001, 5002, ...
PatroniCluster cluster_of(const RestStandIn& nodes, const std::vector<std::size_t>& order,
                          config_reader::Duration single_try = config_reader::Duration::from_secs(5)) {
    PatroniCluster cluster;
    cluster.cluster_name = "test";
    cluster.single_try_timeout = single_try;
    for (const std::size_t index : order) {
        cluster.nodes.push_back(node_at(nodes.url(index, "/api/"), static_cast<std::uint16_t>(5001 + index)));
    }
    return cluster;
}

// Turns success and failure alike into text, so one comparison checks the outcome and a mismatch
// shows the full error chain.
std::string outcome_text(const errors::Result<PatroniNode, PatroniDiscoveryError>& found) {
    return found ? found->dbms_address.to_string() : errors::chain_text(found.error());
}

TEST(PatroniDiscovery, TheOneNodeAnswering200IsThePrimaryInAnyOrder) {
    logging::LogCapture log(logging::Level::Debug);
    std::vector<StandInBehaviour> behaviours{{.status = 200}, {.status = 503}, {.status = 503}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        // Puts the node answering 200 first, last and in the middle, so a search that simply
        // trusted a fixed position would fail.
        const std::vector<std::vector<std::size_t>> orders{{0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
        for (const std::vector<std::size_t>& order : orders) {
            const PatroniCluster cluster = cluster_of(nodes, order);
            const auto found = co_await find_patroni_master(cluster);
            EXPECT_EQ(outcome_text(found), "127.0.0.1:5001");
        }
        // The base URL ends in a slash, and the request path must still hold exactly one between
        // "api" and "primary".
        EXPECT_EQ(nodes.node(1).requests().at(0).target, "/api/primary");
    });
    EXPECT_TRUE(log.contains(fmt::format("/api/primary: status 503")));
    EXPECT_TRUE(log.contains("127.0.0.1:5001 master check: status true"));
    EXPECT_TRUE(log.contains("127.0.0.1:5002 master check: status false"));
}

TEST(PatroniDiscovery, TwoPrimariesFailTheAttemptAndTheLoopTriesAgainAfterTheRest) {
    logging::LogCapture log(logging::Level::Warn);
    std::vector<StandInBehaviour> behaviours{{.status = 200}, {.status = 200}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const PatroniCluster cluster = cluster_of(nodes, {0, 1}, config_reader::Duration::from_millis(400));
        // A single attempt: find_patroni_master returns the refusal to its caller, while the
        // retrying is left to discover_patroni_master below.
        const auto found = co_await find_patroni_master(cluster);
        EXPECT_EQ(outcome_text(found), "At least two masters detected");
        EXPECT_EQ(found.error().kind(), PatroniDiscoveryErrorKind::TwoMasters);

        // The loop: attempts `single_try_timeout` apart until only one node answers 200.
        const std::size_t asked_before = nodes.node(1).request_count();
        // Spawned rather than awaited, because the loop cannot succeed until this coroutine
        // changes node 1's status.
        auto discovery = runtime::spawn(discover_patroni_master(cluster));
        // With attempts about 400 ms apart, those near 0 and 400 ms still see two primaries, and
        // the one near 800 ms sees only node 0.
        co_await runtime::sleep(600ms);
        nodes.node(1).set_status(503);
        auto primary = co_await discovery.join();
        EXPECT_TRUE(primary && primary->dbms_address == server::Address::tcp("127.0.0.1", 5001));
        // At least one attempt was refused before the change, and one after it succeeded
        // (how many fit in the 600 ms depends on the machine's load).
        EXPECT_GE(nodes.node(1).request_count() - asked_before, 2u);
    });
    // The refusal inside the loop reaches the log only, since discover_patroni_master hands back a
    // node and not an error. The direct call above returned its error instead.
    EXPECT_GE(log.count_containing("Unable to find the master yet: At least two masters detected"), 1u);
}

TEST(PatroniDiscovery, UnreachableNodesAreWarnedOfOneByOneThenNoMaster) {
    logging::LogCapture log(logging::Level::Warn);
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        PatroniCluster cluster;
        cluster.cluster_name = "test";
        // Nothing listens on a closed port, so the connection fails outright instead of running
        // into the time limit.
        cluster.nodes.push_back(node_at(fmt::format("http://127.0.0.1:{}", testing::closed_port()), 5001));
        cluster.nodes.push_back(node_at(fmt::format("http://127.0.0.1:{}", testing::closed_port()), 5002));
        const auto found = co_await find_patroni_master(cluster);
        // Failed checks count as "not a primary": the attempt ends with the general result, and
        // the connection errors appear only in the warnings checked below.
        EXPECT_EQ(outcome_text(found), "No master found");
    });
    // Exactly one warning for each node shows that a single attempt checks a node once and that
    // the first failure does not stop the check of the other.
    EXPECT_EQ(
        log.count_containing("Node 127.0.0.1:5001 is-master check terminated with an error: Unable to connect to"), 1u);
    EXPECT_EQ(
        log.count_containing("Node 127.0.0.1:5002 is-master check terminated with an error: Unable to connect to"), 1u);
}

TEST(PatroniDiscovery, AnAnswerAfterTheTimeLimitIsARequestError) {
    logging::LogCapture log(logging::Level::Warn);
    // The answer would come long after the time limit.
    std::vector<StandInBehaviour> behaviours{{.status = 200, .delay = 30s}, {.status = 503}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const auto started = runtime::Clock::now();
        // The 300 ms limit applies to the request to node 0, whose 200 would otherwise make it the
        // primary. Node 1 answers 503, so no candidate is left.
        const PatroniCluster cluster = cluster_of(nodes, {0, 1}, config_reader::Duration::from_millis(300));
        const auto found = co_await find_patroni_master(cluster);
        EXPECT_EQ(outcome_text(found), "No master found");
        // The bound lies far above the 300 ms limit, to allow for a loaded machine, and far below
        // the 30 s delay, so waiting for the slow answer would fail here.
        EXPECT_LT(runtime::Clock::now() - started, 10s);
    });
    EXPECT_TRUE(log.contains("Node 127.0.0.1:5001 is-master check terminated with an error: Request to"));
    EXPECT_TRUE(log.contains("timed out after 300ms"));
}

TEST(PatroniDiscovery, ASecondPrimaryEndsTheAttemptWithoutWaitingForSlowNodes) {
    // Nodes 0 and 1 answer without delay, so two primaries are known while node 2 is still
    // pending. Its answer could only add a third and cannot change the result.
    std::vector<StandInBehaviour> behaviours{{.status = 200}, {.status = 200}, {.status = 200, .delay = 30s}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const auto started = runtime::Clock::now();
        const PatroniCluster cluster = cluster_of(nodes, {0, 1, 2});
        const auto found = co_await find_patroni_master(cluster);
        EXPECT_EQ(outcome_text(found), "At least two masters detected");
        EXPECT_LT(runtime::Clock::now() - started, 10s);
    });
}

}  // namespace
}  // namespace servers_pool::cluster
