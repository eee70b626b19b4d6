// The pool's vintrel side over hand-driven watches: routing, the cluster source's events, the first
// primary, the reload's wait for the old membership and the joins retried with back-off.
#include "servers_pool/cluster/vintrel_side.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rest_stand_in.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/pool/pool_run.hpp"
#include "vintrel_fake.hpp"

namespace servers_pool::cluster {
namespace {

using namespace std::chrono_literals;
using pool::BackendRequestKind;
using testing::FakeMembership;
using testing::FakeVintrel;
using testing::loopback_address;
using testing::run_in_runtime;

// A fatal check inside a coroutine, where ASSERT_* cannot return.
#define CO_REQUIRE(condition)                         \
    do {                                              \
        if (!(condition)) {                           \
            ADD_FAILURE() << "required: " #condition; \
            co_return;                                \
        }                                             \
    } while (false)

// The three addresses share the loopback host and differ in the port alone, so a mix-up shows as a
// wrong port in the failure text.
const server::Address primary_a = loopback_address(5001);
const server::Address primary_b = loopback_address(5002);
const server::Address replica_c = loopback_address(5003);

config::VintrelConfig vintrel_settings() {
    config::VintrelConfig settings;
    settings.node.ip = *connection::IpAddress::parse("198.51.100.2");
    return settings;
}

config::ClusterConfig vintrel_choice() { return config::ClusterConfig(vintrel_settings()); }

// A joined vintrel cluster state over the fake's first membership.
boost::asio::awaitable<ClusterState> joined(FakeVintrel& fake) {
    // Takes the fake's first scripted join, so membership(0) is the one a test drives afterwards;
    // later joins take the following entries.
    auto cluster = co_await cluster_init(vintrel_choice(), fake.join());
    if (!cluster) {
        // CO_REQUIRE does not fit here: its bare co_return has no ClusterState to give back. The
        // exception ends the test's coroutine instead.
        throw std::runtime_error("the fake join failed");
    }
    co_return std::move(*cluster);
}

// The next event of the cluster source, or nothing within `limit`.
boost::asio::awaitable<std::optional<ClusterEvent>> next_event(ClusterState& cluster,
                                                               std::chrono::milliseconds limit = 5000ms) {
    // Whichever finishes first decides: index 0 is the cluster source's event, index 1 the sleep.
    // Nothing returned therefore means that the limit ran out, not that the source has ended, and
    // the same cluster can be asked again, as the tests below do.
    auto first = co_await runtime::select(cluster, runtime::Sleep(limit));
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(first));
}

// Each case builds a cluster of one kind, marks some hashes as not read-only and asks where one
// request goes. A read-only marker and a read-write request settle the answer themselves; a query
// hash counts as read-only when a joined vintrel side lists it and it has not been marked.
TEST(VintrelRouting, StatementHashesFollowTheClustersListMinusTheStatementsThatProvedOtherwise) {
    enum class Side { Fixed, Patroni, Vintrel, VintrelJoining };
    struct Case {
        const char* name;
        Side side;
        // What the fake membership publishes as its read-only list. The cases on a fixed address
        // or on patroni leave it empty.
        ReadonlySet listed;
        // Hashes given to mark_not_read_only before the request is judged. A mark affects its own
        // hash: with {7, 9} listed and 7 marked, 9 still counts as read-only.
        std::vector<std::uint64_t> marked;
        BackendRequestKind kind;
        bool read_only;
    };
    // The top bit is set, so the cast to std::int64_t in the table below gives -81985529216486896.
    // The list holds signed values while the request carries the unsigned one, and the two must
    // still match on the same 64 bits.
    const std::uint64_t big = 0xfedc'ba98'7654'3210ULL;  // negative as the cluster writes it
    const std::vector<Case> cases{
        {"read-only marker", Side::Vintrel, {}, {}, BackendRequestKind::read_only(), true},
        {"read-write request", Side::Vintrel, {7}, {}, BackendRequestKind::read_write(), false},
        {"listed hash", Side::Vintrel, {7, 9}, {}, BackendRequestKind::query_hash(7), true},
        {"unlisted hash", Side::Vintrel, {7, 9}, {}, BackendRequestKind::query_hash(8), false},
        {"empty list", Side::Vintrel, {}, {}, BackendRequestKind::query_hash(7), false},
        {"listed, proved not read-only", Side::Vintrel, {7, 9}, {7}, BackendRequestKind::query_hash(7), false},
        {"another hash proved not read-only", Side::Vintrel, {7, 9}, {7}, BackendRequestKind::query_hash(9), true},
        {"the sign of a listed hash",
         Side::Vintrel,
         {static_cast<std::int64_t>(big)},
         {},
         BackendRequestKind::query_hash(big),
         true},
        {"no side joined yet", Side::VintrelJoining, {7}, {}, BackendRequestKind::query_hash(7), false},
        {"fixed address", Side::Fixed, {}, {}, BackendRequestKind::query_hash(7), false},
        {"fixed address, marker", Side::Fixed, {}, {}, BackendRequestKind::read_only(), true},
        {"patroni", Side::Patroni, {}, {}, BackendRequestKind::query_hash(7), false},
    };
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        // The fake and the cluster are made anew for each case, so a hash marked in one cannot
        // change the answer of the next.
        for (const Case& c : cases) {
            FakeVintrel fake({FakeVintrel::member(primary_a, {}, c.listed)});
            std::optional<ClusterState> cluster;
            if (c.side == Side::Vintrel) {
                ClusterState joined_state = co_await joined(fake);
                cluster.emplace(std::move(joined_state));
            } else if (c.side == Side::VintrelJoining) {
                // Starts on a fixed address with the fake's join at hand and then switches to
                // vintrel. The test does not drive the cluster for an event afterwards, so no side
                // has joined when the request is judged, and hash 7 is not read-only although the
                // fake would list it.
                cluster.emplace(FixedCluster{primary_a}, fake.join());
                apply_cluster_settings(*cluster, vintrel_choice(), {});
            } else if (c.side == Side::Patroni) {
                cluster.emplace(PatroniSide(config::PatroniCluster{}));
            } else {
                cluster.emplace(FixedCluster{primary_a});
            }
            for (const std::uint64_t hash : c.marked) {
                mark_not_read_only(*cluster, hash);
            }
            EXPECT_EQ(is_read_only_request(*cluster, c.kind), c.read_only) << c.name;
        }
    });
}

// Moves or closes one watch of a joined membership per case and looks at the first event that
// follows. Closing any one of the three watches ends the side just as the end of the whole
// membership does.
TEST(VintrelSource, EachWatchGivesItsEvent) {
    struct Case {
        const char* name;
        std::function<void(FakeMembership&)> drive;
        // 0 stands for Terminated, 1 for MasterDown and 2 for ReplicasUpdated, so the order of the
        // variant's alternatives matters here.
        std::optional<std::size_t> event;  // the ClusterEvent's index; none: no event
        std::optional<ReplicaSet> replicas;
    };
    // A new primary and a lost one give the same event, as both mean that the old primary is gone.
    // Sending primary_a again gives none: the value is compared, and a bare notification is not
    // enough.
    const std::vector<Case> cases{
        {"a new primary", [](FakeMembership& m) { (void)m.primary->send(primary_b); }, 1, std::nullopt},
        {"the primary lost", [](FakeMembership& m) { (void)m.primary->send(std::nullopt); }, 1, std::nullopt},
        {"the same primary again", [](FakeMembership& m) { (void)m.primary->send(primary_a); }, std::nullopt,
         std::nullopt},
        {"new replicas", [](FakeMembership& m) { (void)m.replicas->send(ReplicaSet{replica_c}); }, 2,
         ReplicaSet{replica_c}},
        {"a new read-only list",
         [](FakeMembership& m) {
             (void)m.readonly->send(ReadonlySet{7, 9});
         },
         std::nullopt, std::nullopt},
        {"the primary watch closed", [](FakeMembership& m) { m.primary.reset(); }, 0, std::nullopt},
        {"the replica watch closed", [](FakeMembership& m) { m.replicas.reset(); }, 0, std::nullopt},
        {"the read-only watch closed", [](FakeMembership& m) { m.readonly.reset(); }, 0, std::nullopt},
        {"the membership ended", [](FakeMembership& m) { m.close(); }, 0, std::nullopt},
    };
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        for (const Case& c : cases) {
            logging::LogCapture log(logging::Level::Info);
            FakeVintrel fake({FakeVintrel::member(primary_a, {}, {})});
            ClusterState cluster = co_await joined(fake);
            // The move is made before the source is polled, so the source has to find a change
            // that is already waiting.
            c.drive(fake.membership(0));
            // The cases without an event sit out the full 300 ms, which keeps the limit short; the
            // others return as soon as the event is there.
            auto event = co_await next_event(cluster, 300ms);
            // Both sides must agree on whether there is an event before the lines below reach into
            // it.
            CO_REQUIRE(event.has_value() == c.event.has_value());
            if (c.event) {
                EXPECT_EQ(event->index(), *c.event) << c.name;
            }
            if (c.replicas) {
                EXPECT_EQ(std::get<ReplicasUpdated>(*event).replicas, *c.replicas) << c.name;
            }
        }
    });
}

TEST(VintrelSource, ANewReadOnlyListIsTakenInAndLoggedWithoutAnEvent) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        logging::LogCapture log(logging::Level::Info);
        FakeVintrel fake({FakeVintrel::member(primary_a, {}, {1})});
        ClusterState cluster = co_await joined(fake);
        EXPECT_FALSE(is_read_only_request(cluster, BackendRequestKind::query_hash(7)));
        (void)fake.membership(0).readonly->send(ReadonlySet{7, 9});
        // Does two jobs: it drives the source for 200 ms so that the new list is taken in, and it
        // shows that no event comes of it.
        EXPECT_FALSE(co_await next_event(cluster, 200ms));
        EXPECT_TRUE(log.contains("[INFO] [servers_pool::cluster::vintrel] readonly statements updated: {7, 9}"));
        EXPECT_TRUE(is_read_only_request(cluster, BackendRequestKind::query_hash(7)));
        // The new list replaces the old one and is not merged into it: hash 1 was listed at the
        // join and is gone after {7, 9}.
        EXPECT_FALSE(is_read_only_request(cluster, BackendRequestKind::query_hash(1)));
        // A switch-over asks for the replicas again.
        (void)fake.membership(0).replicas->send(ReplicaSet{replica_c});
        auto replicas = co_await next_event(cluster);
        CO_REQUIRE(replicas);
        // Nothing is sent on the replica watch after this, so the event below can come only from
        // the mark. It carries the set already known, which lets a switch-over get its replicas
        // although they did not change.
        mark_replicas_stale(cluster);
        auto again = co_await next_event(cluster, 200ms);
        CO_REQUIRE(again);
        EXPECT_EQ(std::get<ReplicasUpdated>(*again).replicas, ReplicaSet{replica_c});
        EXPECT_EQ(build_replica_set(cluster), ReplicaSet{replica_c});
    });
}

// A membership may begin without a primary. find_primary then stays pending until the watch brings
// one, and that first address is an answer to the search, not a change of primary.
TEST(VintrelPrimary, StartUpWaitsForTheFirstPrimary) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        FakeVintrel fake({FakeVintrel::member(std::nullopt)});
        ClusterState cluster = co_await joined(fake);
        runtime::TaskSet<PrimaryResult> search;
        // Run as a task of its own so that the search goes on after the select below gives up on
        // it. The task refers to the cluster, which is declared first and so outlives the set.
        search.spawn([&cluster]() { return find_primary(cluster); });
        auto early = co_await runtime::select(search, runtime::Sleep(200ms));
        EXPECT_EQ(early.index(), 1u) << "no primary yet";
        (void)fake.membership(0).primary->send(primary_b);
        auto found = co_await search.join_next();
        // Three layers are checked from the outside in: a task was joined, it ended without
        // failing, and the search itself found a primary. The address is then three dereferences
        // deep.
        CO_REQUIRE(found && *found && **found);
        EXPECT_EQ(***found, primary_b);
        // From then on a change is a lost primary.
        (void)fake.membership(0).primary->send(primary_a);
        auto event = co_await next_event(cluster);
        CO_REQUIRE(event);
        // The watch did carry a usable address, primary_a, but a move away from the primary
        // already handed out is reported as a loss. The new address is not part of the event.
        EXPECT_TRUE(std::holds_alternative<MasterDown>(*event));
    });
}

TEST(VintrelPrimary, AWatchThatClosesFirstStopsTheStartUp) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        FakeVintrel fake({FakeVintrel::member(std::nullopt)});
        // Both senders stay in scope until the test ends, so neither channel closes and the end of
        // the start-up comes from the membership alone.
        auto [shutdown_tx, shutdown_rx] = runtime::watch::channel<std::monostate>(std::monostate{});
        auto [updates_tx, updates_rx] = runtime::mpsc::bounded<pool::ServersSettingsUpdate>(1);
        config::ServerConfig server;
        server.global.cluster = vintrel_choice();
        server.global.tls_client.no_tls = true;
        server.connections.emplace_back().username = "alice";
        runtime::TaskSet<errors::Result<pool::PoolStarted, pool::PoolStartError>> start;
        start.spawn(pool::servers_pool_run(std::move(server), {}, shutdown_rx, std::move(updates_rx), std::nullopt,
                                           false, fake.join()));
        // Gives the start-up time to join and to begin waiting for a primary, which this
        // membership does not have.
        co_await runtime::sleep(100ms);
        fake.membership(0).close();
        auto ended = co_await start.join_next();
        CO_REQUIRE(ended && *ended);
        // The task itself must end normally while the start it ran must fail, hence the one
        // negated check between the layers.
        CO_REQUIRE(!(**ended));
        const auto& error = (**ended).error();
        CO_REQUIRE(std::holds_alternative<VintrelStopped>(error));
        EXPECT_EQ(std::get<VintrelStopped>(error).message(), "vintrel is stopped!");
    });
}

TEST(VintrelPrimary, AStopEndsAStartUpThatWaitsOnASilentCluster) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        // The join itself is held back here, so the stop has to interrupt a pending join, unlike
        // the test above, where the join succeeds and the primary is missing.
        FakeVintrel fake({FakeVintrel::wait(FakeVintrel::member(primary_a))});
        auto [shutdown_tx, shutdown_rx] = runtime::watch::channel<std::monostate>(std::monostate{});
        auto [updates_tx, updates_rx] = runtime::mpsc::bounded<pool::ServersSettingsUpdate>(1);
        config::ServerConfig server;
        server.global.cluster = vintrel_choice();
        server.connections.emplace_back().username = "alice";
        runtime::TaskSet<errors::Result<pool::PoolStarted, pool::PoolStartError>> start;
        start.spawn(pool::servers_pool_run(std::move(server), {}, shutdown_rx, std::move(updates_rx), std::nullopt,
                                           false, fake.join()));
        co_await runtime::sleep(100ms);
        (void)shutdown_tx.send(std::monostate{});
        // The limit turns a start-up that ignores the stop into a failed check instead of a
        // hanging test. It also adds a layer to the result, so the error sits one dereference
        // deeper than in the test above.
        auto ended = co_await runtime::timeout(5s, start.join_next());
        CO_REQUIRE(ended);
        CO_REQUIRE(*ended && **ended);
        CO_REQUIRE(!(***ended));
        EXPECT_TRUE(std::holds_alternative<pool::StartInterrupted>((***ended).error()));
    });
}

TEST(VintrelReload, StopsTheNodeAndJoinsAgainOnlyOnceTheOldMembershipHasEnded) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        // One entry per join, used in order: primary_a for the first, primary_b for the join after
        // the reload. The primary found at the end therefore tells which membership is in use.
        FakeVintrel fake({FakeVintrel::member(primary_a), FakeVintrel::member(primary_b)});
        ClusterState cluster = co_await joined(fake);
        // False means that the new cluster is not ready yet and a Joined event will follow. The
        // settings are the same as before, and the node is still stopped and joined again.
        EXPECT_FALSE(apply_cluster_settings(cluster, vintrel_choice(), {})) << "the switch-over waits for the join";
        EXPECT_TRUE(fake.membership(0).told_to_stop());
        // The old node is still leaving: no new join, and nothing from the old watches.
        (void)fake.membership(0).primary->send(std::nullopt);
        // A lost primary on a live membership would give MasterDown. The silence shows that the
        // old watches no longer count once the node has been told to stop.
        EXPECT_FALSE(co_await next_event(cluster, 300ms));
        EXPECT_EQ(fake.calls(), 1);
        // The end of the old membership is what releases the second join, so calls() goes from 1
        // to 2 after this and not before.
        fake.membership(0).close();
        auto joined_again = co_await next_event(cluster);
        CO_REQUIRE(joined_again);
        EXPECT_TRUE(std::holds_alternative<Joined>(*joined_again));
        EXPECT_EQ(fake.calls(), 2);
        auto primary = co_await find_primary(cluster);
        CO_REQUIRE(primary);
        EXPECT_EQ(*primary, primary_b);
    });
}

TEST(VintrelReload, AnotherKindStopsTheNode) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        FakeVintrel fake({FakeVintrel::member(primary_a)});
        ClusterState cluster = co_await joined(fake);
        // True, unlike a reload to vintrel: a fixed address needs no join, so the switch-over can
        // go ahead at once. The old membership is told to stop but is not closed in this test, so
        // the new primary does not wait for it.
        EXPECT_TRUE(apply_cluster_settings(cluster, config::ClusterConfig(primary_b), {}));
        EXPECT_TRUE(fake.membership(0).told_to_stop());
        auto primary = co_await find_primary(cluster);
        CO_REQUIRE(primary);
        EXPECT_EQ(*primary, primary_b);
    });
}

TEST(VintrelRejoin, AFailedJoinIsRetriedWithTheServersBackOff) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        // Four joins in order: the start, two failures and the success. The call count of 4 at the
        // end shows that each failure led to exactly one further attempt.
        FakeVintrel fake(
            {FakeVintrel::member(primary_a), FakeVintrel::fail(), FakeVintrel::fail(), FakeVintrel::member(primary_b)});
        ClusterState cluster = co_await joined(fake);
        fake.membership(0).close();
        auto ended = co_await next_event(cluster);
        CO_REQUIRE(ended);
        CO_REQUIRE(std::holds_alternative<Terminated>(*ended));
        back_off::BackOffConfig back_off;
        back_off.min_wait = config_reader::Duration::from_millis(200);
        back_off.max_wait = config_reader::Duration::from_millis(400);
        back_off.max_wait_at = 2;
        // False for the same reason as on a reload: the join is still to come. The source runs the
        // attempts and reports each failure as an event, so the test has to keep asking for
        // events.
        EXPECT_FALSE(reinit_cluster(cluster, vintrel_choice(), back_off));
        // Attempt 1 fails at once: the wait of the first failure; attempt 2
        // after it fails with the next step's.
        const std::vector<runtime::Duration> base{200ms, 400ms};
        // The step grows from min_wait to max_wait, reached at the second failure. A wait may be
        // longer than its step by less than 3 s: the first must lie in 200 ms to 3200 ms, the
        // second in 400 ms to 3400 ms, upper ends excluded.
        for (const runtime::Duration wait : base) {
            // The limit has to cover the wait announced by the previous failure, up to 3.4 s here,
            // plus the next attempt.
            auto failed = co_await next_event(cluster, 10000ms);
            CO_REQUIRE(failed);
            CO_REQUIRE(std::holds_alternative<JoinFailed>(*failed));
            const auto& failure = std::get<JoinFailed>(*failed);
            EXPECT_GE(failure.retry_in, wait);
            EXPECT_LT(failure.retry_in, wait + 3s);
            EXPECT_EQ(failure.error.message(), "error starting vintrel");
            // The outer error names the step that failed and its source the cause, so both levels
            // are checked.
            EXPECT_EQ(failure.error.source()->message(), "error taking readonly statements");
        }
        auto rejoined = co_await next_event(cluster, 10000ms);
        CO_REQUIRE(rejoined);
        EXPECT_TRUE(std::holds_alternative<Joined>(*rejoined));
        EXPECT_EQ(fake.calls(), 4);
        auto primary = co_await find_primary(cluster);
        CO_REQUIRE(primary);
        EXPECT_EQ(*primary, primary_b);
    });
}

}  // namespace
}  // namespace servers_pool::cluster
