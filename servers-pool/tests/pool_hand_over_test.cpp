// Requesters that wait in the lane the way a relay does, allowing the
// backend's giver to take them over to its worker: the oldest waiter still
// gets the backend, one that gave up is skipped, no backend idles beside a
// waiter, each requester reads its own answers on the worker it moved to.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "logging/capture.hpp"
#include "pool_harness.hpp"
#include "runtime/hand_over.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace servers_pool::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using pool::BackendRequestKind;
using server::SharedText;

SharedText text(const std::string& value) { return server::make_shared_text(value); }

std::size_t here() { return *runtime::Runtime::current_worker_index(); }

using Obtained = errors::Result<pool::PooledBackend, pool::ObtainError>;

// A request as the relay makes it: its own take, a place in the lane waited
// for with the move allowed, or the pool actor.
awaitable<Obtained> request_movable(pool::PoolHandle pool, const std::string& user, const std::string& database,
                                    runtime::AbortHandle self) {
    const SharedText u = text(user);
    const SharedText d = text(database);
    runtime::AbortHandle no_session;
    if (auto taken = pool.take_through_lane(BackendRequestKind::read_write(), u, d, no_session)) {
        co_return std::move(*taken);
    }
    auto joined = pool.join_through_lane(BackendRequestKind::read_write(), u, d, no_session);
    if (auto* backend = std::get_if<pool::PooledBackend>(&joined)) {
        co_return std::move(*backend);
    }
    if (auto* waiting = std::get_if<pool::PoolHandle::LaneWait>(&joined)) {
        auto ready = co_await runtime::select(waiting->reply, runtime::Sleep(30s), runtime::MoveOnWake(self));
        if (ready.index() != 0) {
            co_return std::unexpected(pool::ObtainError(pool::Unavailable{}));
        }
        co_return pool.backend_of_reply(std::move(std::get<0>(ready)));
    }
    co_return co_await pool.request_from_actor(BackendRequestKind::read_write(), u, d, no_session);
}

// Spawns `body(self)` on the next worker in turn with its own handle.
template <typename F>
auto spawn_with_self(F body) {
    auto [own_tx, own_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
    auto handle = runtime::spawn_balanced(
        [own = std::move(own_rx), body = std::move(body)]() mutable -> decltype(body(runtime::AbortHandle())) {
            auto received = co_await own.recv();
            // Named: g++ 12 destroys a conditional's temporary twice in a co_await.
            runtime::AbortHandle self = received ? *received : runtime::AbortHandle();
            co_return co_await body(std::move(self));
        });
    (void)own_tx.send(handle.abort_handle());
    return handle;
}

class PoolHandOver : public ::testing::Test {
protected:
    void SetUp() override { TYRN_REQUIRE_POSTGRES(env_); }

    config::ServerConfig one_backend() { return pg_server(env_, {entry(env_.user_trust, std::nullopt, 1, 0, 1)}); }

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

// What a waiter saw: the worker it waited on, the one it resumed on, and the
// worker the backend was given back on just before.
struct Turn {
    int waiter = -1;
    std::size_t waited_on = 0;
    std::size_t resumed_on = 0;
    std::size_t given_back_on = 0;
    bool own_answer = false;
};

// Waiters on other workers than the holder's, in a line for the one backend,
// each given back by the one before it: every waiter (but those that gave up)
// gets it in the order it asked, runs on from the worker of the one that
// gave it back, and reads its own answer there.
struct LineCase {
    const char* name;
    int waiters;
    int gives_up;  // the waiter that is aborted before its turn; -1: none
};

class PoolHandOverLine
    : public PoolHandOver
    , public ::testing::WithParamInterface<LineCase> {};

TEST_P(PoolHandOverLine, OldestFirstOnTheGiversWorker) {
    const LineCase& c = GetParam();
    PoolHarness harness(one_backend());
    std::mutex lock;
    std::vector<Turn> turns;
    std::atomic<std::size_t> last_given_back{0};
    harness.run([&]() -> awaitable<int> {
        pool::PoolHandle handle = harness.handle();
        auto first = co_await request_movable(handle, env_.user_trust, env_.database, runtime::AbortHandle());
        if (!first) co_return 0;
        const std::size_t queued = log_.count_containing("No free backends at the moment");
        std::vector<runtime::JoinHandle<int>> waiters;
        for (int i = 0; i < c.waiters; ++i) {
            waiters.push_back(spawn_with_self([&, i, handle](runtime::AbortHandle self) -> awaitable<int> {
                Turn turn;
                turn.waiter = i;
                turn.waited_on = here();
                auto got = co_await request_movable(handle, env_.user_trust, env_.database, self);
                turn.resumed_on = here();
                turn.given_back_on = last_given_back.load();
                if (!got) co_return 0;
                auto answer = co_await exec_on(*got, "SELECT " + std::to_string(1000 + i));
                turn.own_answer = answer.value == std::to_string(1000 + i);
                {
                    std::lock_guard guard(lock);
                    turns.push_back(turn);
                }
                last_given_back.store(here());
                co_return 1;  // the backend goes back here, to the next waiter
            }));
            if (!co_await lines_reach("No free backends at the moment", queued + static_cast<std::size_t>(i) + 1)) {
                co_return 0;
            }
        }
        if (c.gives_up >= 0) {
            auto& leaving = waiters[static_cast<std::size_t>(c.gives_up)];
            leaving.abort();
            (void)co_await leaving.join();  // out of the lane
        }
        last_given_back.store(here());
        first = std::unexpected(pool::ObtainError(pool::Unavailable{}));  // given back on this worker
        for (auto& waiter : waiters) {
            (void)co_await waiter.join();
        }
        co_return 0;
    });
    std::vector<int> order;
    for (const Turn& turn : turns) {
        order.push_back(turn.waiter);
        EXPECT_TRUE(turn.own_answer) << "waiter " << turn.waiter;
        EXPECT_EQ(turn.resumed_on, turn.given_back_on) << "waiter " << turn.waiter;
    }
    std::vector<int> expected;
    for (int i = 0; i < c.waiters; ++i) {
        if (i != c.gives_up) expected.push_back(i);
    }
    EXPECT_EQ(order, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolHandOverLine,
                         ::testing::Values(LineCase{"EveryWaiterServed", 4, -1}, LineCase{"OneGaveUp", 4, 1},
                                           LineCase{"TheFirstGaveUp", 3, 0}),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Many requesters over few backends on every worker, each moving wherever a
// backend is handed to it: every one reads only its own answers, no backend
// is idle beside a live waiter, and every backend ends idle.
TEST_F(PoolHandOver, ManyMovingRequestersReadTheirOwnAnswers) {
    constexpr int requesters = 40;
    constexpr int rounds = 20;
    PoolHarness harness(pg_server(env_, {entry(env_.user_trust, std::nullopt, 3, 0, 3)}));
    std::atomic<bool> done{false};
    std::atomic<int> idle_beside_waiter{0};
    std::atomic<int> mixed{0};
    std::atomic<int> served{0};
    std::atomic<int> moves{0};
    const auto after = harness.run([&]() -> awaitable<std::string> {
        pool::PoolHandle handle = harness.handle();
        auto lane = handle.lane_server(text(env_.user_trust), text(env_.database));
        if (!lane) co_return std::string("no lane");
        auto sampling = count_idle_beside_waiters(lane, done, idle_beside_waiter);
        std::vector<runtime::JoinHandle<int>> tasks;
        for (int t = 0; t < requesters; ++t) {
            tasks.push_back(spawn_with_self([&, t, handle](runtime::AbortHandle self) -> awaitable<int> {
                for (int round = 0; round < rounds; ++round) {
                    const std::size_t before = here();
                    auto got = co_await request_movable(handle, env_.user_trust, env_.database, self);
                    if (!got) co_return 0;
                    if (here() != before) moves.fetch_add(1);
                    const std::string marker = std::to_string(t * 1000 + round);
                    auto answer = co_await exec_on(*got, "SELECT " + marker);
                    if (answer.value != marker) mixed.fetch_add(1);
                    served.fetch_add(1);
                }
                co_return 0;
            }));
        }
        for (auto& task : tasks) {
            (void)co_await task.join();
        }
        done.store(true);
        (void)co_await sampling.join();
        co_return co_await all_idle(lane, 3);
    });
    EXPECT_EQ(served.load(), requesters * rounds);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(idle_beside_waiter.load(), 0);
    EXPECT_EQ(after, "all idle");
    EXPECT_GT(moves.load(), 0);
}

}  // namespace
}  // namespace servers_pool::testing
