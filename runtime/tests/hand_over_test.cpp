// Tests of a task's move to the worker that wakes it: where it runs after, its timers, abort, join and shutdown.
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/hand_over.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

std::size_t here() { return *runtime::Runtime::current_worker_index(); }

// Where a waiter ran: before its wait, at its end, and after later waits
// of every kind (a sleep, a select under a deadline, a child's join).
struct Places {
    std::size_t before = 0;
    std::size_t woken = 0;
    std::size_t after_sleep = 0;
    std::size_t after_select = 0;
    std::size_t child = 0;
    std::size_t after_join = 0;
    std::thread::id woken_thread;
};

using Value = runtime::oneshot::Receiver<int>;

// Waiters count themselves here just before their wait; a test waits for
// the count and a while more, so that they have parked when it wakes them
// (a waiter woken before it parks resumes where it is). The while is long
// for a ThreadSanitizer build on a loaded machine.
using Parked = std::shared_ptr<std::atomic<int>>;
constexpr auto park_margin = 200ms;

void until_parked(const Parked& parked, int count) {
    for (int i = 0; i < 10000 && parked->load() < count; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(park_margin);
}

// A waiter that learns its own handle, then waits for `value` in a wait
// that may move it, then checks where each later wait resumes it.
runtime::JoinHandle<Places> spawn_waiter(runtime::Runtime& rt, Value value, bool movable, Parked parked) {
    auto [own_tx, own_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
    auto handle = runtime::spawn_balanced(
        rt, [own = std::move(own_rx), value = std::move(value), movable, parked]() mutable -> awaitable<Places> {
            Places places;
            auto self = co_await own.recv();
            places.before = here();
            const runtime::AbortHandle allowed = movable ? *self : runtime::AbortHandle();
            ++*parked;
            auto ready = co_await runtime::select(value, runtime::Sleep(30s), runtime::MoveOnWake(allowed));
            EXPECT_EQ(ready.index(), 0u);
            places.woken = here();
            places.woken_thread = std::this_thread::get_id();
            co_await runtime::sleep(1ms);
            places.after_sleep = here();
            auto [tx, rx] = runtime::oneshot::channel<int>();
            auto sender = runtime::spawn([tx = std::move(tx)]() mutable -> awaitable<std::size_t> {
                co_await runtime::sleep(2ms);
                (void)tx.send(7);
                co_return here();
            });
            (void)co_await runtime::select(rx, runtime::Sleep(30s));
            places.after_select = here();
            places.child = (co_await sender.join()).value();
            places.after_join = here();
            co_return places;
        });
    (void)own_tx.send(handle.abort_handle());
    return handle;
}

// Sends on the next worker in turn (another than the waiter's, spawned just
// before), inside a WakeHere or not, and says where.
runtime::JoinHandle<std::pair<std::size_t, std::thread::id>> spawn_waker(runtime::oneshot::Sender<int> value,
                                                                         bool wake_here) {
    return runtime::spawn_balanced(
        [value = std::move(value), wake_here]() mutable -> awaitable<std::pair<std::size_t, std::thread::id>> {
            if (wake_here) {
                runtime::WakeHere scope;
                (void)value.send(1);
            } else {
                (void)value.send(1);
            }
            co_return std::pair{here(), std::this_thread::get_id()};
        });
}

struct MoveCase {
    const char* name;
    bool movable;    // the waiter allows the move
    bool wake_here;  // the waker wakes inside a WakeHere
    bool moves;
};

class HandOver : public testing::TestWithParam<MoveCase> {};

TEST_P(HandOver, TheWakerTakesTheTaskOverOnlyWhenBothAllowIt) {
    const MoveCase& c = GetParam();
    runtime::Runtime rt(3);
    auto result = rt.block_on([&]() -> awaitable<bool> {
        auto [tx, rx] = runtime::oneshot::channel<int>();
        auto parked = std::make_shared<std::atomic<int>>(0);
        auto waiter = spawn_waiter(rt, std::move(rx), c.movable, parked);
        // The waiter has parked before the waker sends.
        EXPECT_TRUE(co_await eventually([&] { return parked->load() == 1; }));
        co_await runtime::sleep(park_margin);
        auto waker = spawn_waker(std::move(tx), c.wake_here);
        auto woke = (co_await waker.join()).value();
        auto places = (co_await waiter.join()).value();
        EXPECT_NE(places.before, woke.first);
        const std::size_t expected = c.moves ? woke.first : places.before;
        EXPECT_EQ(places.woken, expected);
        EXPECT_EQ(places.woken_thread == woke.second, c.moves);
        // Once moved, every later wait resumes it on its new worker, and
        // what it spawns starts there.
        EXPECT_EQ(places.after_sleep, expected);
        EXPECT_EQ(places.after_select, expected);
        EXPECT_EQ(places.child, expected);
        EXPECT_EQ(places.after_join, expected);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOver,
                         testing::Values(MoveCase{"Moved", true, true, true},
                                         MoveCase{"WakerOutsideAScope", true, false, false},
                                         MoveCase{"WaiterNotMovable", false, true, false}),
                         [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST(HandOverTest, AWakeFromOutsideTheRuntimeLeavesTheTaskWhereItWas) {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::oneshot::channel<int>();
    auto parked = std::make_shared<std::atomic<int>>(0);
    auto waiter = spawn_waiter(rt, std::move(rx), true, parked);
    until_parked(parked, 1);
    {
        runtime::WakeHere scope;
        (void)tx.send(1);
    }
    auto places = waiter.blocking_join().value();
    EXPECT_EQ(places.woken, places.before);
    EXPECT_EQ(places.after_join, places.before);
}

// A task that moved waits for ever; an abort from any thread (the worker it
// left, the one it is on, outside) ends it on its new worker.
TEST(HandOverTest, AnAbortAfterTheMoveReachesTheTaskOnItsNewWorker) {
    runtime::Runtime rt(3);
    for (int from = 0; from < 3; ++from) {
        auto [tx, rx] = runtime::oneshot::channel<int>();
        auto [own_tx, own_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
        auto [forever_tx, forever_rx] = runtime::oneshot::channel<int>();
        auto moved_to = std::make_shared<std::atomic<int>>(-1);
        auto cancelled_on = std::make_shared<std::atomic<int>>(-1);
        auto parked = std::make_shared<std::atomic<int>>(0);
        auto waiter = runtime::spawn_balanced(
            rt,
            [own = std::move(own_rx), rx = std::move(rx), forever = std::move(forever_rx), moved_to, cancelled_on,
             parked]() mutable -> awaitable<int> {
                auto self = co_await own.recv();
                ++*parked;
                (void)co_await runtime::select(rx, runtime::MoveOnWake(*self));
                moved_to->store(static_cast<int>(here()));
                try {
                    (void)co_await forever.recv();
                } catch (...) {
                    cancelled_on->store(static_cast<int>(here()));
                    throw;
                }
                co_return 0;
            });
        (void)own_tx.send(waiter.abort_handle());
        until_parked(parked, 1);
        auto waker = runtime::spawn_balanced(rt, [tx = std::move(tx)]() mutable -> awaitable<std::size_t> {
            runtime::WakeHere scope;
            (void)tx.send(1);
            co_return here();
        });
        const auto waker_worker = static_cast<int>(waker.blocking_join().value());
        for (int i = 0; i < 1000 && moved_to->load() < 0; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(moved_to->load(), waker_worker);
        auto abort = waiter.abort_handle();
        if (from == 2) {
            abort.abort();  // from outside the runtime
        } else {
            // From a task on a worker.
            auto aborter = runtime::spawn(rt, [abort]() -> awaitable<void> {
                abort.abort();
                co_return;
            });
            (void)aborter.blocking_join();
        }
        auto joined = waiter.blocking_join();
        ASSERT_FALSE(joined.has_value());
        EXPECT_TRUE(joined.error().is_cancelled());
        EXPECT_EQ(cancelled_on->load(), waker_worker);
    }
}

// Wakes and aborts racing with the move: each task ends cancelled or with
// its value, always on one worker at a time (ThreadSanitizer watches the
// rest), and the runtime has no task left.
TEST(HandOverTest, AbortsRacingTheMoveEndEveryTask) {
    runtime::Runtime rt(4);
    constexpr int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        auto [tx, rx] = runtime::oneshot::channel<int>();
        auto [own_tx, own_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
        auto waiter = runtime::spawn_balanced(
            rt, [own = std::move(own_rx), rx = std::move(rx)]() mutable -> awaitable<std::size_t> {
                auto self = co_await own.recv();
                (void)co_await runtime::select(rx, runtime::Sleep(30s), runtime::MoveOnWake(*self));
                co_await runtime::sleep(std::chrono::microseconds(50));
                co_return here();
            });
        (void)own_tx.send(waiter.abort_handle());
        auto abort = waiter.abort_handle();
        auto waker = runtime::spawn_balanced(rt, [tx = std::move(tx)]() mutable -> awaitable<void> {
            runtime::WakeHere scope;
            (void)tx.send(1);
            co_return;
        });
        if (round % 2 == 0) {
            abort.abort();
        } else {
            std::thread([abort] { abort.abort(); }).join();
        }
        (void)waker.blocking_join();
        auto joined = waiter.blocking_join();
        EXPECT_TRUE(joined.has_value() || joined.error().is_cancelled());
    }
    rt.shutdown(std::chrono::seconds(5));
}

// Tasks taken over by other workers, back and forth, and left waiting: the
// shutdown finds every one of them on its new worker and cancels it.
TEST(HandOverTest, ShutdownCancelsMovedTasks) {
    constexpr int count = 32;
    std::vector<runtime::JoinHandle<int>> waiters;
    std::atomic<int> moved{0};
    auto parked = std::make_shared<std::atomic<int>>(0);
    {
        runtime::Runtime rt(4);
        std::vector<runtime::oneshot::Sender<int>> wakes;
        for (int i = 0; i < count; ++i) {
            auto [tx, rx] = runtime::oneshot::channel<int>();
            auto [own_tx, own_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
            waiters.push_back(runtime::spawn_balanced(
                rt, [own = std::move(own_rx), rx = std::move(rx), &moved, parked]() mutable -> awaitable<int> {
                    auto self = co_await own.recv();
                    const std::size_t before = here();
                    ++*parked;
                    (void)co_await runtime::select(rx, runtime::MoveOnWake(*self));
                    if (here() != before) {
                        ++moved;
                    }
                    auto [never_tx, never_rx] = runtime::oneshot::channel<int>();
                    (void)co_await runtime::select(never_rx, runtime::Sleep(300s));
                    co_return 0;
                }));
            (void)own_tx.send(waiters.back().abort_handle());
            wakes.push_back(std::move(tx));
        }
        until_parked(parked, count);
        // Wakers on the workers in turn, one further than their waiters.
        (void)runtime::spawn_balanced(rt, []() -> awaitable<void> { co_return; }).blocking_join();
        for (auto& wake : wakes) {
            (void)runtime::spawn_balanced(rt, [wake = std::move(wake)]() mutable -> awaitable<void> {
                runtime::WakeHere scope;
                (void)wake.send(1);
                co_return;
            }).blocking_join();
        }
        for (int i = 0; i < 1000 && moved.load() < count; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(moved.load(), count);
        rt.shutdown(std::chrono::seconds(5));
    }
    for (auto& waiter : waiters) {
        auto joined = waiter.blocking_join();
        ASSERT_FALSE(joined.has_value());
        EXPECT_TRUE(joined.error().is_cancelled());
    }
}

// A task between two waits goes back to its home worker only when the one it
// is on holds more than `slack` tasks more (and, for the home, a real worker
// other than its own); after a move its later waits and its children live
// on the home worker.
struct BackCase {
    const char* name;
    int crowd;        // idle tasks beside the task on its worker
    int home;         // 1: the next worker, 0: its own, -1: no such worker
    bool own_handle;  // the task passes its own handle (else an empty one)
    bool moves;
};

class MoveBack : public testing::TestWithParam<BackCase> {};

TEST_P(MoveBack, TheTaskGoesHomeOnlyFromAWorkerWithManyMoreTasks) {
    const BackCase& c = GetParam();
    runtime::Runtime rt(3);
    auto [own_tx, own_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
    auto [crowd_tx, crowd_rx] = runtime::watch::channel<int>(0);
    // Where it started, whether it moved, and where it ran then, after a
    // sleep and in a child it spawned.
    auto mover = runtime::spawn(
        rt, [own = std::move(own_rx), crowd_rx, c]() mutable -> awaitable<std::vector<std::size_t>> {
            const std::size_t start = here();
            for (int i = 0; i < c.crowd; ++i) {
                runtime::spawn([rx = crowd_rx]() mutable -> awaitable<void> { (void)co_await rx.changed(); });
            }
            auto self = co_await own.recv();
            const std::size_t home = c.home > 0 ? (start + 1) % 3 : c.home == 0 ? start : 7;
            const runtime::AbortHandle handle = c.own_handle ? *self : runtime::AbortHandle();
            const bool moved = co_await runtime::move_back(handle, home, 2);
            std::vector<std::size_t> places{start, home, moved ? 1u : 0u, here()};
            co_await runtime::sleep(1ms);
            places.push_back(here());
            auto child = runtime::spawn([]() -> awaitable<std::size_t> { co_return here(); });
            places.push_back((co_await child.join()).value());
            co_return places;
        });
    (void)own_tx.send(mover.abort_handle());
    auto places = mover.blocking_join().value();
    (void)crowd_tx.send(1);
    rt.shutdown(std::chrono::seconds(5));
    ASSERT_EQ(places.size(), 6u);
    const std::size_t expected = c.moves ? places[1] : places[0];
    EXPECT_EQ(places[2], c.moves ? 1u : 0u);
    EXPECT_EQ((std::vector<std::size_t>(places.begin() + 3, places.end())),
              (std::vector<std::size_t>{expected, expected, expected}));
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveBack,
                         testing::Values(BackCase{"FromACrowdedWorker", 16, 1, true, true},
                                         BackCase{"WorkersAboutEven", 1, 1, true, false},
                                         BackCase{"AlreadyHome", 16, 0, true, false},
                                         BackCase{"NoSuchWorker", 16, -1, true, false},
                                         BackCase{"NoHandle", 16, 1, false, false}),
                         [](const testing::TestParamInfo<BackCase>& info) { return std::string(info.param.name); });

// A task that went home is aborted there, from any thread, and the
// shutdown finds it there too.
TEST(MoveBackTest, AnAbortReachesTheTaskOnItsHome) {
    runtime::Runtime rt(3);
    auto [own_tx, own_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
    auto went_to = std::make_shared<std::atomic<int>>(-1);
    auto cancelled_on = std::make_shared<std::atomic<int>>(-1);
    auto [crowd_tx, crowd_rx] = runtime::watch::channel<int>(0);
    auto mover = runtime::spawn(
        rt, [own = std::move(own_rx), crowd_rx, went_to, cancelled_on]() mutable -> awaitable<int> {
            const std::size_t start = here();
            for (int i = 0; i < 16; ++i) {
                runtime::spawn([rx = crowd_rx]() mutable -> awaitable<void> { (void)co_await rx.changed(); });
            }
            auto self = co_await own.recv();
            if (co_await runtime::move_back(*self, (start + 1) % 3, 2)) {
                went_to->store(static_cast<int>(here()));
            }
            auto [never_tx, never_rx] = runtime::oneshot::channel<int>();
            try {
                (void)co_await never_rx.recv();
            } catch (...) {
                cancelled_on->store(static_cast<int>(here()));
                throw;
            }
            co_return 0;
        });
    (void)own_tx.send(mover.abort_handle());
    for (int i = 0; i < 1000 && went_to->load() < 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(went_to->load(), 0);
    mover.abort_handle().abort();
    auto joined = mover.blocking_join();
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
    EXPECT_EQ(cancelled_on->load(), went_to->load());
    (void)crowd_tx.send(1);
    rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
