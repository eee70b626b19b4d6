// The pool over a Patroni cluster of stand-in REST nodes whose databases are the scratch PostgreSQL (over TCP
// for one node, its Unix socket for the other): switch-over in place (as many new backends as the old primary
// held, at least the initial count), in load-balancer mode, and to the same primary.
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "pool_harness.hpp"
#include "rest_stand_in.hpp"
#include "testkit/require.hpp"
#include "runtime/time.hpp"

namespace servers_pool::testing {
namespace {

using namespace std::chrono_literals;
using pool::BackendRequestKind;
using pool::BackendRole;

class PoolOverPatroni : public ::testing::Test {
protected:
    void SetUp() override {
        TYRN_REQUIRE_POSTGRES(env_);
        std::vector<StandInBehaviour> behaviours{{.status = 200}, {.status = 503}};
        auto started = stand_in_runtime_.block_on(RestStandIn::start(std::move(behaviours)));
        ASSERT_TRUE(started);
        nodes_.emplace(std::move(*started));
    }
    void TearDown() override {
        nodes_.reset();
        stand_in_runtime_.shutdown(std::chrono::seconds(5));
    }

    server::Address tcp_node() const {
        return server::Address(
            server::TcpFixed{*connection::IpSocketAddress::parse(env_.host + ":" + std::to_string(env_.port))});
    }
    server::Address unix_node() const { return server::Address::unix_socket(env_.socket_path()); }

    config::ServerConfig server(std::uint64_t initial) {
        config::ServerConfig server = pg_server(env_, {entry(env_.user_md5, env_.password, initial, 0, 8)});
        config::PatroniCluster cluster;
        cluster.cluster_name = "stand-in";
        cluster.single_try_timeout = config_reader::Duration::from_millis(300);
        // Checks bounded by 500 ms: a loaded test machine does not fake a loss.
        cluster.master_check_interval = config_reader::Duration::from_secs(1);
        cluster.nodes.push_back({tcp_node(), testkit::require(config::RestUrl::parse(nodes_->url(0)))});
        cluster.nodes.push_back({unix_node(), testkit::require(config::RestUrl::parse(nodes_->url(1)))});
        server.global.cluster = std::move(cluster);
        return server;
    }

    // Makes node `to` the primary and waits until the pool has switched over to it.
    bool switch_to(std::size_t to, const server::Address& address) {
        const std::size_t done = log_.count_containing("Switch over completed");
        nodes_->node(1 - to).set_status(503);
        nodes_->node(to).set_status(200);
        return PoolHarness::eventually([&] {
            return log_.count_containing("Switch over completed (new instance at " + address.to_string() + ")") > 0 &&
                   log_.count_containing("Switch over completed") > done;
        });
    }

    std::string pid_of(PoolHarness& pool, pool::PooledBackend& backend) {
        return pool.exec(backend, "SELECT pg_backend_pid()").value.value_or("none");
    }

    logging::LogCapture log_{logging::Level::Debug};
    testkit::PostgresEnv env_;
    runtime::Runtime stand_in_runtime_{1};
    std::optional<RestStandIn> nodes_;
};

TEST_F(PoolOverPatroni, StartUpWaitsForThePrimaryAndASwitchOverMovesEveryBackend) {
    PoolHarness pool(server(3));
    EXPECT_EQ(log_.count_containing("master node is " + tcp_node().to_string()), 1u);
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.count_containing("to the pool (expiration") >= 3; }));
    auto requested = pool.request(env_.user_md5, env_.database);
    ASSERT_TRUE(requested) << errors::chain_text(requested.error());
    std::optional<pool::PooledBackend> first(std::move(*requested));
    EXPECT_EQ(first->backend().address, tcp_node());
    EXPECT_EQ(first->role(), BackendRole::Master);
    const std::string old_pid = pid_of(pool, *first);

    ASSERT_TRUE(switch_to(1, unix_node()));
    EXPECT_GE(log_.count_containing("Server " + tcp_node().to_string() + " detected to went down"), 1u);
    // Three at start, and the old primary held three: three to the new one.
    EXPECT_EQ(log_.count_containing("Enqueueing 3 connections (user " + env_.user_md5 + ", db " + env_.database +
                                    ") to the new address " + unix_node().to_string()),
              1u)
        << ::testing::PrintToString(log_.lines());
    // The backend made before the switch does not come back.
    first.reset();
    EXPECT_TRUE(PoolHarness::eventually(
        [&] { return log_.count_containing("Dropping connection made before the server switch") == 1; }));
    auto next = pool.request(env_.user_md5, env_.database);
    ASSERT_TRUE(next) << errors::chain_text(next.error());
    EXPECT_EQ(next->backend().address, unix_node());
    EXPECT_NE(pid_of(pool, *next), old_pid);
}

TEST_F(PoolOverPatroni, ASwitchOverAsksForAsManyBackendsAsTheOldPrimaryHeld) {
    // One at start; three lent out when the primary goes.
    PoolHarness pool(server(1));
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.count_containing("to the pool (expiration") >= 1; }));
    std::vector<pool::PooledBackend> lent;
    for (int k = 0; k < 3; ++k) {
        auto requested = pool.request(env_.user_md5, env_.database);
        ASSERT_TRUE(requested) << errors::chain_text(requested.error());
        lent.push_back(std::move(*requested));
    }
    ASSERT_TRUE(switch_to(1, unix_node()));
    EXPECT_EQ(log_.count_containing("Enqueueing 3 connections (user " + env_.user_md5 + ", db " + env_.database +
                                    ") to the new address " + unix_node().to_string()),
              1u)
        << ::testing::PrintToString(log_.lines());
    lent.clear();
    auto next = pool.request(env_.user_md5, env_.database);
    ASSERT_TRUE(next) << errors::chain_text(next.error());
    EXPECT_EQ(next->backend().address, unix_node());
}

TEST_F(PoolOverPatroni, LoadBalancerModePromotesTheReplicaServerAndKeepsTheOldPrimaryAsAReplica) {
    PoolHarness pool(server(1), {}, true);
    EXPECT_EQ(log_.count_containing("load balancer mode on. replica list: Some({" + unix_node().debug_text() + "})"),
              1u);
    // One backend each, idle: a read-only request goes to the primary while the replica has none.
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.count_containing("to the pool (expiration") >= 2; }));
    // A heart-beat check may hold the replica's backend for a moment: then
    // the request falls back to the primary.
    std::string replica_pid;
    ASSERT_TRUE(PoolHarness::eventually([&] {
        auto read_only = pool.request(env_.user_md5, env_.database, BackendRequestKind::read_only());
        if (!read_only || read_only->role() != BackendRole::Replica) {
            return false;
        }
        EXPECT_EQ(read_only->backend().address, unix_node());
        replica_pid = pid_of(pool, *read_only);
        return true;
    }));
    ASSERT_TRUE(switch_to(1, unix_node()));
    // The replica's server became the primary with its backend.
    ASSERT_TRUE(PoolHarness::eventually(
        [&] { return log_.count_containing("replicas list updated: {" + tcp_node().debug_text() + "}") == 1; }));
    // Its backend is among the primary's now (next to the one the switch-over
    // asked for, and one more when a read-only request above found every
    // backend busy and asked the replica for another): held one after the
    // other, they include it.
    {
        std::vector<pool::PooledBackend> held;
        std::string pids;
        bool found = false;
        while (!found && held.size() < 4) {
            auto next = pool.request(env_.user_md5, env_.database);
            ASSERT_TRUE(next) << errors::chain_text(next.error());
            EXPECT_EQ(next->role(), BackendRole::Master);
            EXPECT_EQ(next->backend().address, unix_node());
            const std::string pid = pid_of(pool, *next);
            found = pid == replica_pid;
            pids += pid + " ";
            held.push_back(std::move(*next));
        }
        EXPECT_TRUE(found) << replica_pid << " not in " << pids;
    }
    EXPECT_TRUE(PoolHarness::eventually([&] {
        auto demoted = pool.request(env_.user_md5, env_.database, BackendRequestKind::read_only());
        return demoted && demoted->role() == BackendRole::Replica && demoted->backend().address == tcp_node();
    }));
}

TEST_F(PoolOverPatroni, ASwitchOverThatFindsTheSamePrimaryChangesNothing) {
    PoolHarness pool(server(2));
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.count_containing("to the pool (expiration") >= 2; }));
    const std::size_t dropped = log_.count_containing("Dropping");
    // One failed check (a time-out) while the primary stays.
    nodes_->node(0).set_delay(700ms);
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.count_containing("Starting a switch over") == 1; }));
    nodes_->node(0).set_delay(0ms);
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.count_containing("Switch over completed") >= 1; }));
    EXPECT_GE(log_.count_containing("Unable to check if a node is a master"), 1u);
    EXPECT_EQ(log_.count_containing("Enqueueing"), 0u);
    EXPECT_EQ(log_.count_containing("Aborting"), 0u);
    EXPECT_EQ(log_.count_containing("Dropping"), dropped);
    auto backend = pool.request(env_.user_md5, env_.database);
    ASSERT_TRUE(backend) << errors::chain_text(backend.error());
    EXPECT_EQ(backend->backend().address, tcp_node());
}

// A record with replicas has no lane: every request waits at the pool actor.
// Requesters giving back and asking again in a tight loop make the actor
// take requests and put-backs in the same batch; a request that missed
// before a put-back of that batch must still get the backend, not wait for
// a later put-back (the last requester would wait for one that never comes).
TEST_F(PoolOverPatroni, ARequestMissedInABatchGetsTheBackendPutBackInIt) {
    config::ServerConfig settings = server(2);
    settings.connections[0].backends = config::BackendsAmount{2, 0, 2};
    PoolHarness pool(settings, {}, true);
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.count_containing("to the pool (expiration") >= 2; }));
    constexpr int requesters = 12;
    constexpr int rounds = 150;
    std::atomic<int> slow{0};
    std::atomic<int> failed{0};
    pool.run([&]() -> boost::asio::awaitable<int> {
        std::vector<runtime::JoinHandle<int>> tasks;
        for (int t = 0; t < requesters; ++t) {
            auto requester = [&, handle = pool.handle()]() mutable -> boost::asio::awaitable<int> {
                for (int round = 0; round < rounds; ++round) {
                    const auto asked_at = std::chrono::steady_clock::now();
                    auto asked = handle.request_backend(
                        BackendRequestKind::read_write(), server::make_shared_text(env_.user_md5),
                        server::make_shared_text(env_.database), runtime::AbortHandle());
                    auto got = co_await runtime::timeout(std::chrono::seconds(3), std::move(asked));
                    if (!got || !*got) {
                        failed.fetch_add(1);
                        co_return 0;
                    }
                    // Two backends among twelve requesters that hold them for
                    // no time: a wait of a second is one left beside an idle backend.
                    if (std::chrono::steady_clock::now() - asked_at > 1s) slow.fetch_add(1);
                }
                co_return 0;
            };
            tasks.push_back(runtime::spawn_balanced(requester));
        }
        for (auto& task : tasks) {
            (void)co_await task.join();
        }
        co_return 0;
    });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(slow.load(), 0);
}

}  // namespace
}  // namespace servers_pool::testing
