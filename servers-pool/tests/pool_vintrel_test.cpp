// The pool over a vintrel cluster played by the test, with the scratch PostgreSQL as its database
// (over TCP as the primary, over its Unix socket as the replica): routing by the cluster's read-only
// list, and a cluster side that ends while its next join hangs or fails.
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "pool_harness.hpp"
#include "vintrel_fake.hpp"

namespace servers_pool::testing {
namespace {

using namespace std::chrono_literals;
using pool::BackendRequestKind;
using pool::BackendRole;

// One PostgreSQL plays both nodes under two addresses, so the tests tell where a request went by
// the backend's role or address; the data would be the same on either.
class PoolOverVintrel : public ::testing::Test {
protected:
    void SetUp() override { TYRN_REQUIRE_POSTGRES(env_); }

    config::ServerConfig server() {
        auto tagged = entry(env_.user_trust, std::nullopt, 2, 2, 4);
        // Marks this pool's sessions in pg_stat_activity, where the switch-over test counts them.
        tagged.options["application_name"] = "vintrel-switch";
        config::ServerConfig server = pg_server(env_, {tagged});
        config::VintrelConfig vintrel;
        // A documentation address is enough here: the tests hand the pool the fake's join, and the
        // database addresses come from the fake's members.
        vintrel.node.ip = *connection::IpAddress::parse("198.51.100.2");
        server.global.cluster = config::ClusterConfig(std::move(vintrel));
        return server;
    }
    server::Address tcp() const {
        return server::Address(
            server::TcpFixed{*connection::IpSocketAddress::parse(env_.host + ":" + std::to_string(env_.port))});
    }
    server::Address unix_socket() const { return server::Address::unix_socket(env_.socket_path()); }

    // A backend's answer to "SELECT 1", or the failure.
    std::string select_one(PoolHarness& pool, BackendRequestKind kind = BackendRequestKind::read_write()) {
        auto backend = pool.request(env_.user_trust, env_.database, kind, 10s);
        // Returning the error chain as the text makes a failed comparison with "1" print the
        // reason.
        if (!backend) return errors::chain_text(backend.error());
        return pool.exec(*backend, "SELECT 1").value.value_or("no value");
    }

    // As a fixture member it exists before the pool of a test is built and outlives it, so
    // messages from the pool's start are captured too.
    logging::LogCapture log_{logging::Level::Debug};
    testkit::PostgresEnv env_;
};

TEST_F(PoolOverVintrel, ListedStatementsGoToAReplicaUntilOneProvesNotReadOnly) {
    // The list holds the statement hash 42 alone, which is why 42 may go to the replica and 43
    // must not.
    FakeVintrel fake({FakeVintrel::member(tcp(), {unix_socket()}, {42})});
    PoolHarness pool(server(), {}, true, fake.join());
    EXPECT_TRUE(log_.contains("load balancer mode on. replica list: Some({"));
    struct Case {
        const char* name;
        BackendRequestKind kind;
        BackendRole role;
    };
    const std::vector<Case> cases{
        {"listed hash", BackendRequestKind::query_hash(42), BackendRole::Replica},
        {"unlisted hash", BackendRequestKind::query_hash(43), BackendRole::Master},
        {"read-write", BackendRequestKind::read_write(), BackendRole::Master},
        {"read-only marker", BackendRequestKind::read_only(), BackendRole::Replica},
    };
    for (const Case& c : cases) {
        // The replica's first backend opens on the first request that wants one.
        ASSERT_TRUE(PoolHarness::eventually([&] {
            auto backend = pool.request(env_.user_trust, env_.database, c.kind, 10s);
            return backend && backend->role() == c.role;
        })) << c.name;
    }
    // Hash 42 went to the replica in the loop above; after this report the same hash has to reach
    // the master. The check polls, so the report need not take effect at once.
    pool.handle().report_not_read_only(42);
    ASSERT_TRUE(PoolHarness::eventually([&] {
        auto backend = pool.request(env_.user_trust, env_.database, BackendRequestKind::query_hash(42), 10s);
        return backend && backend->role() == BackendRole::Master;
    }));
}

TEST_F(PoolOverVintrel, ANewPrimaryMovesTheBackendsAndNewRequestsThere) {
    FakeVintrel fake({FakeVintrel::member(tcp())});
    PoolHarness pool(server(), {}, false, fake.join());
    {
        auto backend = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(backend.has_value());
        EXPECT_EQ(backend->backend().address, tcp());
    }
    // The leader lost, then a new one at the other address.
    (void)fake.membership(0).primary->send(std::nullopt);
    // Waiting here keeps the two updates apart: the pool has begun to act on the lost leader
    // before the new one is announced.
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.contains("Starting a switch over"); }));
    (void)fake.membership(0).primary->send(unix_socket());
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.contains("Switch over completed (new instance at "); }));
    EXPECT_TRUE(log_.contains("detected to went down"));
    // Several requests in a row, so that one lucky backend does not pass for a completed move.
    for (int i = 0; i < 3; ++i) {
        auto backend = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
        EXPECT_EQ(backend->backend().address, unix_socket());
        EXPECT_EQ(pool.exec(*backend, "SELECT 1").value, "1");
    }
    // The old primary's backends are closed.
    auto backend = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(backend.has_value());
    ASSERT_TRUE(PoolHarness::eventually([&] {
        // client_addr is NULL for sessions over a Unix socket, so the filter counts the TCP ones,
        // which belong to the old primary. The query itself runs on the new primary's socket and
        // does not count itself. It is repeated until the server has dropped the closed sessions
        // from the view.
        return pool.exec(*backend,
                         "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vintrel-switch' AND "
                         "client_addr IS NOT NULL")
                   .value == std::optional<std::string>("0");
    }));
}

TEST_F(PoolOverVintrel, ASilentJoinLeavesTheActorServingUntilItEnds) {
    // The first join succeeds at once; the second is held back until release().
    FakeVintrel fake({FakeVintrel::member(tcp()), FakeVintrel::wait(FakeVintrel::member(tcp()))});
    PoolHarness pool(server(), {}, false, fake.join());
    EXPECT_TRUE(log_.contains("master node is "));
    EXPECT_EQ(select_one(pool), "1");

    fake.membership(0).close();
    // The first call is the join at the pool's start and the second the join after the close.
    // Waiting for it makes sure the requests below run while that join hangs.
    ASSERT_TRUE(PoolHarness::eventually([&] { return fake.calls() == 2; }));
    EXPECT_TRUE(log_.contains("[ERROR] [servers_pool::pool] cluster was terminated. reinitialization..."));
    // The join waits on its silent cluster; requests are answered all the same.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(select_one(pool), "1");
    }
    // The old backends stay in use while the join is pending, so no switch may have begun yet.
    EXPECT_FALSE(log_.contains("Starting a switch over"));

    fake.release();
    // The new membership names the same address as before, and a switch-over is logged all the
    // same.
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.contains("Switch over completed"); }));
    EXPECT_EQ(select_one(pool), "1");
}

TEST_F(PoolOverVintrel, AFailedJoinIsRetriedAndTheActorServesMeanwhile) {
    // The script for three joins: the one at the start, one that fails, and the retry that
    // succeeds.
    FakeVintrel fake({FakeVintrel::member(tcp()), FakeVintrel::fail(), FakeVintrel::member(tcp())});
    back_off::BackOffConfig back_off;
    // Short waits bring the retry soon after the failure; the remaining back-off field keeps its
    // default.
    back_off.min_wait = config_reader::Duration::from_millis(100);
    back_off.max_wait = config_reader::Duration::from_millis(200);
    PoolHarness pool(server(), back_off, false, fake.join());
    fake.membership(0).close();
    // The message is matched letter by letter, so the spelling here has to follow the pool's own
    // text.
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.contains("error reinitializating cluster: "); }));
    EXPECT_TRUE(log_.contains("[ERROR] [servers_pool::pool] error reinitializating cluster: error starting vintrel"));
    EXPECT_TRUE(log_.contains("-> error taking readonly statements"));
    EXPECT_TRUE(log_.contains("joining the cluster again in "));
    EXPECT_EQ(select_one(pool), "1");
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.contains("Switch over completed"); }));
    // One join at the start, one failed and one retried make three; a higher number would mean
    // that the pool joined again after it had succeeded.
    EXPECT_EQ(fake.calls(), 3);
    // A failed join must not take the known servers out of use, which is what lets the request
    // above succeed between the attempts.
    EXPECT_FALSE(log_.contains("Disabling all the servers"));
    EXPECT_EQ(select_one(pool), "1");
}

}  // namespace
}  // namespace servers_pool::testing
