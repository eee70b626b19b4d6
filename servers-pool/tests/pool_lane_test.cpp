// Requesters taking and giving back backends through their server's lane,
// beside the pool actor: waiters served oldest first, those that gave up
// skipped, no backend idle beside a live waiter, `max` kept, backends
// counted on their way to the idle queue, reloads, switch-overs and shutdown
// with waiters in the lane.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "pool_harness.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"
#include "servers_pool/pool/pool_server.hpp"
#include "servers_pool/server/instance.hpp"
#include "servers_pool/server/reset.hpp"

namespace servers_pool::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using pool::BackendRequestKind;
using server::SharedText;

class PoolLane : public ::testing::Test {
protected:
    void SetUp() override { TYRN_REQUIRE_POSTGRES(env_); }

    config::ServerConfig server(std::vector<config::ServerConnectionCfg> entries) {
        return pg_server(env_, std::move(entries));
    }

    // Waits on the runtime until `count` lines contain `text`.
    awaitable<bool> lines_reach(const std::string& text, std::size_t count) {
        for (int i = 0; i < 2000; ++i) {
            if (log_.count_containing(text) >= count) co_return true;
            co_await runtime::sleep(5ms);
        }
        co_return false;
    }

    logging::LogCapture log_{logging::Level::Debug};
    testkit::PostgresEnv env_;
};

SharedText text(const std::string& value) { return server::make_shared_text(value); }

awaitable<errors::Result<pool::PooledBackend, pool::ObtainError>> request_within(pool::PoolHandle pool,
                                                                                 const std::string& user,
                                                                                 const std::string& database,
                                                                                 std::chrono::seconds limit) {
    auto asked = pool.request_backend(BackendRequestKind::read_write(), server::make_shared_text(user),
                                      server::make_shared_text(database), runtime::AbortHandle());
    auto got = co_await runtime::timeout(limit, std::move(asked));
    if (!got) {
        co_return std::unexpected(pool::ObtainError(pool::ObtainTimeout{runtime::Elapsed(), limit}));
    }
    co_return std::move(*got);
}

// A backend that has just been opened, or reset, travels to the pool actor
// through the put-back channel; until the actor has placed it, its server
// still counts it, so a request meanwhile opens nothing beyond `max`.
TEST_F(PoolLane, BackendsOnTheirWayToTheQueueAreCounted) {
    PoolHarness harness(server({entry(env_.user_trust, std::nullopt, 0, 0, 1)}));
    const auto counted = harness.run([&]() -> awaitable<std::vector<std::uint64_t>> {
        const auto cfg = server({entry(env_.user_trust, std::nullopt, 0, 0, 1)});
        auto tls = pool::build_outgoing_tls(cfg);
        if (!tls) co_return std::vector<std::uint64_t>{};
        auto settings = pool::new_server_settings(cfg.global, cfg.connections[0],
                                                  tls->connector_for(cfg.connections[0]), back_off::BackOffConfig{});
        auto stats = stats::Stats::create();
        auto sender = stats.sender();
        runtime::spawn(stats::stats_actor(std::move(stats)));
        auto [put_tx, put_rx] = runtime::mpsc::unbounded<pool::PutBackend>();
        auto [up_down_tx, up_down_rx] = runtime::mpsc::unbounded<cluster::UpDownReport>();
        const auto primary = std::get<server::Address>(cfg.global.cluster);
        pool::PoolServer record = pool::new_pool_server(primary, std::nullopt, settings, sender, put_tx, up_down_tx);
        std::vector<std::uint64_t> seen;
        seen.push_back(co_await server::start_instance_connections(record, record.primary, 1));
        // The new backend waits in the channel, which nobody reads yet.
        auto opened = co_await runtime::timeout(20s, put_rx.recv());
        if (!opened || !*opened) co_return seen;
        seen.push_back(server::server_counts(record.primary));
        seen.push_back(co_await server::start_instance_connections(record, record.primary, 1));
        // Placed: counted in the idle queue instead.
        server::return_backend(record, std::move(**opened));
        seen.push_back(server::server_counts(record.primary));
        // A reset backend on its way back is counted too.
        runtime::AbortHandle no_session;
        server::BackendBox taken = server::take_idle_backend(record.primary, no_session);
        if (!taken) co_return seen;
        server::return_backend(record, pool::PutBackend(std::move(taken), true, false));
        auto reset = co_await runtime::timeout(20s, put_rx.recv());
        if (!reset || !*reset) co_return seen;
        seen.push_back(server::server_counts(record.primary));
        seen.push_back(co_await server::start_instance_connections(record, record.primary, 1));
        reset->reset();
        seen.push_back(server::server_counts(record.primary));
        co_return seen;
    });
    EXPECT_EQ(counted, (std::vector<std::uint64_t>{1, 1, 0, 1, 1, 0, 0}));
}

// While requests wait for the only backend, each put-back goes to the oldest
// of them, never into the idle queue beside them.
TEST_F(PoolLane, PutBacksGoToTheOldestWaiter) {
    PoolHarness harness(server({entry(env_.user_trust, std::nullopt, 1, 0, 1)}));
    const auto order = harness.run([&]() -> awaitable<std::vector<int>> {
        pool::PoolHandle handle = harness.handle();
        std::vector<int> order;
        auto first = co_await request_within(handle, env_.user_trust, env_.database, 20s);
        if (!first) co_return order;
        const std::uint64_t id = first->backend().id;
        // The first request may have waited for the backend to open.
        const std::size_t before = log_.count_containing("No free backends at the moment");
        std::mutex lock;
        std::vector<runtime::JoinHandle<bool>> waiters;
        for (int i = 0; i < 3; ++i) {
            auto waiter = [&, i, handle]() -> awaitable<bool> {
                auto got = co_await request_within(handle, env_.user_trust, env_.database, 10s);
                if (!got) co_return false;
                std::lock_guard guard(lock);
                order.push_back(i);
                co_return got->backend().id == id;
            };
            waiters.push_back(runtime::spawn_balanced(waiter));
            // Queued before the next one asks.
            if (!co_await lines_reach("No free backends at the moment", before + static_cast<std::size_t>(i) + 1)) {
                co_return order;
            }
        }
        first = std::unexpected(pool::ObtainError(pool::Unavailable{}));
        for (auto& waiter : waiters) {
            auto joined = co_await waiter.join();
            if (!joined || !*joined) order.push_back(-1);
        }
        co_return order;
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Many requesters taking and giving back, some leaving a transaction open
// (reset by the pool), never make the pool open more than `max`, and every
// request is served.
TEST_F(PoolLane, MaxHoldsUnderManyRequestersAndPutBacks) {
    constexpr int requesters = 40;
    constexpr int rounds = 25;
    PoolHarness harness(server({entry(env_.user_trust, std::nullopt, 0, 0, 3)}));
    std::mutex lock;
    std::set<std::uint64_t> ids;
    std::atomic<int> served{0};
    harness.run([&]() -> awaitable<int> {
        std::vector<runtime::JoinHandle<int>> tasks;
        for (int t = 0; t < requesters; ++t) {
            auto requester = [&, t, handle = harness.handle()]() -> awaitable<int> {
                for (int round = 0; round < rounds; ++round) {
                    auto got = co_await request_within(handle, env_.user_trust, env_.database, 30s);
                    if (!got) co_return 0;
                    {
                        std::lock_guard guard(lock);
                        ids.insert(got->backend().id);
                    }
                    if ((t + round) % 7 == 0) {
                        auto begun = co_await exec_on(*got, "BEGIN");
                        got->needs_reset = begun.readiness != 'I';
                    }
                    served.fetch_add(1);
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
    EXPECT_EQ(served.load(), requesters * rounds);
    EXPECT_LE(ids.size(), 3u);
    EXPECT_LE(harness.servers().size(), 3u);
}

// Reloads (one entry kept in place, one rebuilt) and a switch-over to the
// same server under another address while requesters of two pairs keep
// taking and giving back: every backend a requester gets is of its own pair,
// on the server too, and every request is served (but those queued for the
// record a reload rebuilds, which are dropped with it, as the pool does).
TEST_F(PoolLane, ReloadsAndSwitchOverKeepPairsApart) {
    auto initial = server(
        {entry(env_.user_trust, std::nullopt, 1, 0, 3), entry(env_.user_md5, env_.password, 1, 0, 3)});
    PoolHarness harness(initial);
    std::atomic<bool> running{true};
    std::atomic<int> mixed{0};
    std::atomic<int> failed{0};
    std::atomic<int> served{0};
    std::mutex errors_lock;
    std::vector<std::string> errors_seen;
    const std::string users[] = {env_.user_trust, env_.user_md5};
    std::vector<runtime::JoinHandle<int>> tasks;
    harness.run([&]() -> awaitable<int> {
        for (int t = 0; t < 16; ++t) {
            auto requester = [&, t, handle = harness.handle()]() -> awaitable<int> {
                const std::string& user = users[t % 2];
                for (int round = 0; running.load() || round < 20; ++round) {
                    auto got = co_await request_within(handle, user, env_.database, 30s);
                    if (!got && got.error().kind() == pool::ObtainErrorKind::Unavailable && user == users[1]) {
                        // Queued for the record a reload rebuilt: dropped with it.
                        continue;
                    }
                    if (!got) {
                        std::lock_guard guard(errors_lock);
                        errors_seen.push_back(user + ": " + errors::chain_text(got.error()));
                        failed.fetch_add(1);
                        co_return 0;
                    }
                    if (*got->backend().user != user || *got->backend().database != env_.database) {
                        mixed.fetch_add(1);
                    }
                    if (round % 10 == 0) {
                        auto who = co_await exec_on(*got, "SELECT current_user::text");
                        if (who.value != user) mixed.fetch_add(1);
                    }
                    served.fetch_add(1);
                }
                co_return 0;
            };
            tasks.push_back(runtime::spawn_balanced(requester));
        }
        co_return 0;
    });
    auto reload = [&](const config::ServerConfig& next) {
        auto tls = pool::build_outgoing_tls(next);
        ASSERT_TRUE(tls.has_value());
        const auto applied = log_.count_containing("Applied new connection parameters for user");
        harness.update(pool::ServersSettingsUpdate(next, back_off::BackOffConfig{}, std::move(*tls), false));
        EXPECT_TRUE(PoolHarness::eventually(
            [&] { return log_.count_containing("Applied new connection parameters for user") >= applied + 2; }));
    };
    auto next = initial;
    next.connections[0].backends = config::BackendsAmount{1, 1, 2};  // kept in place
    reload(next);
    next.connections[1].options["application_name"] = "pool_lane_rebuilt";  // rebuilt
    reload(next);
    // The same server named by a host to look up: every record switches over.
    next.global.cluster = server::Address::tcp(env_.host, env_.port);
    reload(next);
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Switch over completed"); }));
    const int before = served.load();
    EXPECT_TRUE(PoolHarness::eventually([&] { return served.load() > before + 50; }));
    running.store(false);
    harness.run([&]() -> awaitable<int> {
        for (auto& task : tasks) {
            (void)co_await task.join();
        }
        co_return 0;
    });
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(failed.load(), 0) << (errors_seen.empty() ? "" : errors_seen.front());
}

// A waiter that gave up (its request abandoned) is skipped when a backend
// comes back: the next one gets it, and the lane forgets the one that left.
TEST_F(PoolLane, AWaiterThatGaveUpIsSkipped) {
    PoolHarness harness(server({entry(env_.user_trust, std::nullopt, 1, 0, 1)}));
    const auto seen = harness.run([&]() -> awaitable<std::vector<std::string>> {
        pool::PoolHandle handle = harness.handle();
        std::vector<std::string> seen;
        auto first = co_await request_within(handle, env_.user_trust, env_.database, 20s);
        auto lane = handle.lane_server(text(env_.user_trust), text(env_.database));
        if (!first || !lane) co_return seen;
        const std::uint64_t id = first->backend().id;
        const std::size_t queued = log_.count_containing("No free backends at the moment");
        auto leaver = [&, handle]() -> awaitable<std::uint64_t> {
            auto got = co_await request_within(handle, env_.user_trust, env_.database, 20s);
            co_return got ? got->backend().id : 0;
        };
        auto leaving = runtime::spawn_balanced(leaver);
        if (!co_await lines_reach("No free backends at the moment", queued + 1)) co_return seen;
        auto stayer = leaver;
        auto staying = runtime::spawn_balanced(stayer);
        if (!co_await lines_reach("No free backends at the moment", queued + 2)) co_return seen;
        seen.push_back("waiting " + std::to_string(server::lane_waiting(*lane)));
        leaving.abort();
        (void)co_await leaving.join();
        first = std::unexpected(pool::ObtainError(pool::Unavailable{}));  // put back
        auto got = co_await staying.join();
        seen.push_back(got && *got == id ? "next served" : "next not served");
        seen.push_back("waiting " + std::to_string(server::lane_waiting(*lane)));
        co_return seen;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"waiting 2", "next served", "waiting 0"}));
}

// A burst of requesters, many more than backends, taking and giving back:
// whenever the lane is looked at, no backend sits idle while a live waiter
// is queued, every request is served, and all backends end up idle.
TEST_F(PoolLane, NoBackendIsIdleBesideALiveWaiter) {
    constexpr int requesters = 24;
    constexpr int rounds = 30;
    PoolHarness harness(server({entry(env_.user_trust, std::nullopt, 3, 0, 3)}));
    std::atomic<bool> done{false};
    std::atomic<int> idle_beside_waiter{0};
    std::atomic<int> served{0};
    const auto after = harness.run([&]() -> awaitable<std::string> {
        pool::PoolHandle handle = harness.handle();
        auto lane = handle.lane_server(text(env_.user_trust), text(env_.database));
        if (!lane) co_return std::string("no lane");
        auto sampling = count_idle_beside_waiters(lane, done, idle_beside_waiter);
        std::vector<runtime::JoinHandle<int>> tasks;
        for (int t = 0; t < requesters; ++t) {
            auto requester = [&, t, handle]() -> awaitable<int> {
                for (int round = 0; round < rounds; ++round) {
                    auto got = co_await request_within(handle, env_.user_trust, env_.database, 30s);
                    if (!got) co_return 0;
                    if ((t + round) % 5 == 0) (void)co_await exec_on(*got, "SELECT 1");
                    served.fetch_add(1);
                }
                co_return 0;
            };
            tasks.push_back(runtime::spawn_balanced(requester));
        }
        for (auto& task : tasks) {
            (void)co_await task.join();
        }
        done.store(true);
        (void)co_await sampling.join();
        // Every backend is back, none of them lent to a waiter.
        co_return co_await all_idle(lane, 3);
    });
    EXPECT_EQ(served.load(), requesters * rounds);
    EXPECT_EQ(idle_beside_waiter.load(), 0);
    EXPECT_EQ(after, "all idle");
}

// A backend handed from one waiter to the next never sits idle, and it
// stays open as long as it is handed on like this, however much longer than
// `inactive_timeout` that goes on: its idle expiration starts again with
// each hand-off, as it does when it joins the idle queue.
TEST_F(PoolLane, ABackendHandedOnDoesNotExpireWhileInUse) {
    auto cfg = server({entry(env_.user_trust, std::nullopt, 1, 0, 1)});
    cfg.global.inactive_timeout = config_reader::Duration::from_millis(400);
    PoolHarness harness(std::move(cfg));
    std::mutex lock;
    std::set<std::uint64_t> ids;
    std::atomic<int> served{0};
    const auto ended = harness.run([&]() -> awaitable<bool> {
        pool::PoolHandle handle = harness.handle();
        const auto until = runtime::Clock::now() + 1500ms;
        std::vector<runtime::JoinHandle<bool>> tasks;
        // Two requesters, each asking while the other holds the only
        // backend: every put-back goes straight to the other's request.
        for (int t = 0; t < 2; ++t) {
            auto requester = [&, handle]() -> awaitable<bool> {
                while (runtime::Clock::now() < until) {
                    auto got = co_await request_within(handle, env_.user_trust, env_.database, 20s);
                    if (!got) co_return false;
                    {
                        std::lock_guard guard(lock);
                        ids.insert(got->backend().id);
                    }
                    served.fetch_add(1);
                    co_await runtime::sleep(20ms);
                }
                co_return true;
            };
            tasks.push_back(runtime::spawn_balanced(requester));
        }
        bool all = true;
        for (auto& task : tasks) {
            auto joined = co_await task.join();
            all = all && joined && *joined;
        }
        co_return all;
    });
    EXPECT_TRUE(ended);
    EXPECT_GT(served.load(), 40);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(log_.count_containing("Dropping too old"), 0u);
}

// Shutting the pool down while requests wait in the lane answers every one
// of them at once with Unavailable.
TEST_F(PoolLane, ShutdownAnswersTheLanesWaiters) {
    constexpr int waiting = 4;
    PoolHarness harness(server({entry(env_.user_trust, std::nullopt, 1, 0, 1)}));
    std::optional<pool::PooledBackend> held;
    std::vector<runtime::JoinHandle<std::string>> waiters;
    const auto queued = harness.run([&]() -> awaitable<std::uint64_t> {
        pool::PoolHandle handle = harness.handle();
        auto first = co_await request_within(handle, env_.user_trust, env_.database, 20s);
        auto lane = handle.lane_server(text(env_.user_trust), text(env_.database));
        if (!first || !lane) co_return 0;
        held.emplace(std::move(*first));
        const std::size_t before = log_.count_containing("No free backends at the moment");
        for (int i = 0; i < waiting; ++i) {
            auto waiter = [&, handle]() -> awaitable<std::string> {
                auto got = co_await request_within(handle, env_.user_trust, env_.database, 20s);
                co_return got ? std::string("served") : errors::chain_text(got.error());
            };
            waiters.push_back(runtime::spawn_balanced(waiter));
            if (!co_await lines_reach("No free backends at the moment", before + i + 1)) co_return 0;
        }
        co_return server::lane_waiting(*lane);
    });
    EXPECT_EQ(queued, static_cast<std::uint64_t>(waiting));
    harness.stop();
    const auto answers = harness.run([&]() -> awaitable<std::vector<std::string>> {
        std::vector<std::string> answers;
        for (auto& waiter : waiters) {
            auto joined = co_await waiter.join();
            answers.push_back(joined ? *joined : std::string("aborted"));
        }
        held.reset();  // the pool is gone: closed
        co_return answers;
    });
    EXPECT_EQ(answers, std::vector<std::string>(waiting, "No backend is available"));
}


// A request as a relay makes it: taken or joined through the lane, else
// sent to the pool actor; the answer raced against the wait limit. A request
// that gives up first tells its client (a write, here a short sleep) and only
// then drops its wait, so a backend can be lent to it meanwhile.
awaitable<std::optional<pool::PooledBackend>> wait_as_a_relay(pool::PoolHandle& handle, SharedText user,
                                                              SharedText database, std::chrono::milliseconds limit) {
    runtime::AbortHandle session;
    if (auto taken = handle.take_through_lane(BackendRequestKind::read_write(), user, database, session)) {
        co_return std::move(*taken);
    }
    auto joined = handle.join_through_lane(BackendRequestKind::read_write(), user, database, session);
    if (auto* backend = std::get_if<pool::PooledBackend>(&joined)) {
        co_return std::move(*backend);
    }
    runtime::Sleep timer = runtime::Sleep::until(runtime::Clock::now() + limit);
    if (auto* waiting = std::get_if<pool::PoolHandle::LaneWait>(&joined)) {
        auto ready = co_await runtime::select(waiting->reply, timer);
        if (ready.index() == 0) {
            auto got = handle.backend_of_reply(std::move(std::get<0>(ready)));
            if (got) co_return std::move(*got);
            co_return std::nullopt;
        }
        co_await runtime::sleep(2ms);  // the error to the client
        co_return std::nullopt;
    }
    auto asked = handle.request_from_actor(BackendRequestKind::read_write(), user, database, session);
    auto got = co_await runtime::timeout(limit, std::move(asked));
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

// Overload: 60 requesters for 4 backends, each giving up after 200 ms. Hand-
// offs go to the oldest waiter, which is the next to give up, so many
// backends are lent to requests that are leaving; each must come back. The
// pool keeps serving to the end, and afterwards every backend is idle, none
// lost or left counted as running.
TEST_F(PoolLane, RequestsGivingUpUnderOverloadLoseNoBackend) {
    constexpr int requesters = 60;
    constexpr auto wait_limit = 200ms;
    constexpr auto run_for = 3s;
    PoolHarness harness(server({entry(env_.user_trust, std::nullopt, 4, 0, 4)}));
    std::atomic<int> served{0};
    std::atomic<int> served_last_second{0};
    std::atomic<int> failed_queries{0};
    const auto after = harness.run([&]() -> awaitable<std::string> {
        pool::PoolHandle handle = harness.handle();
        auto lane = handle.lane_server(text(env_.user_trust), text(env_.database));
        if (!lane) co_return std::string("no lane");
        const auto start = runtime::Clock::now();
        const auto end = start + run_for;
        std::vector<runtime::JoinHandle<int>> tasks;
        for (int t = 0; t < requesters; ++t) {
            auto requester = [&, handle, end]() mutable -> awaitable<int> {
                while (runtime::Clock::now() < end) {
                    auto got = co_await wait_as_a_relay(handle, text(env_.user_trust), text(env_.database), wait_limit);
                    if (!got) continue;  // gave up, as a client at its wait limit
                    // Held 50 ms: the queue's wait passes the limit of most.
                    auto outcome = co_await exec_on(*got, "SELECT 1");
                    co_await runtime::sleep(50ms);
                    if (outcome.readiness != 'I') failed_queries.fetch_add(1);
                    served.fetch_add(1);
                    if (runtime::Clock::now() > end - 1s) served_last_second.fetch_add(1);
                }
                co_return 0;
            };
            tasks.push_back(runtime::spawn_balanced(requester));
        }
        for (auto& task : tasks) {
            (void)co_await task.join();
        }
        for (int i = 0; i < 400; ++i) {
            const server::LaneCounts counts = server::lane_counts(*lane);
            if (counts.idle == 4 && server::server_busy_count(*lane) == 0) co_return std::string("all idle");
            co_await runtime::sleep(5ms);
        }
        const server::LaneCounts counts = server::lane_counts(*lane);
        co_return "idle " + std::to_string(counts.idle) + ", busy " + std::to_string(server::server_busy_count(*lane));
    });
    EXPECT_GT(served.load(), 0);
    EXPECT_GT(served_last_second.load(), 0);
    EXPECT_EQ(failed_queries.load(), 0);
    EXPECT_EQ(after, "all idle");
}

}  // namespace
}  // namespace servers_pool::testing
