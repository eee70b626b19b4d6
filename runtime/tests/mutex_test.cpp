/*
 * Checks the coroutine mutex from tasks run under block_on. The tests take the lock through a
 * guard, park spawned tasks behind it until waiter_count shows them queued, then let the guard go
 * and look at the guarded value. Together they cover the order of hand-over, a waiter aborted
 * while queued, and exclusion when a holder suspends inside the lock.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

TEST(MutexTest, WaitersGetTheLockInArrivalOrder) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<std::vector<int>> {
        runtime::Mutex<std::vector<int>> shared;
        std::vector<runtime::JoinHandle<void>> tasks;
        {
            auto held = co_await shared.lock();
            for (int id = 1; id <= 3; ++id) {
                tasks.push_back(runtime::spawn([&, id]() -> awaitable<void> {
                    auto guard = co_await shared.lock();
                    guard->push_back(id);
                    co_await runtime::yield_now();  // holding it across a suspension
                }));
                // Each task must be queued before the next is spawned; on four workers, tasks
                // spawned together could reach the lock in any order, and the expected 1, 2, 3
                // would prove nothing.
                EXPECT_TRUE(co_await eventually([&] { return shared.waiter_count() == static_cast<std::size_t>(id); }));
            }
            EXPECT_FALSE(shared.try_lock().has_value());
        }
        for (auto& task : tasks) co_await task.join();
        auto guard = shared.try_lock();
        EXPECT_TRUE(guard.has_value());
        co_return **guard;
    });
    EXPECT_EQ(result.value(), (std::vector<int>{1, 2, 3}));
}

TEST(MutexTest, CancelledLockerTakesNothing) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        runtime::Mutex<int> shared(0);
        auto held = co_await shared.lock();
        auto waiter = runtime::spawn([&]() -> awaitable<void> {
            auto guard = co_await shared.lock();
            *guard = 1;
        });
        EXPECT_TRUE(co_await eventually([&] { return shared.waiter_count() == 1; }));
        waiter.abort();
        // The join comes before the lock is released, so the waiter has ended as cancelled while
        // still queued. The try_lock below would fail if the release handed the lock to it.
        EXPECT_TRUE((co_await waiter.join()).error().is_cancelled());
        { auto release = std::move(held); }
        auto again = shared.try_lock();
        EXPECT_TRUE(again.has_value());
        co_return **again == 0;
    });
    EXPECT_TRUE(result.value());
}

TEST(MutexTest, ManyTasksNeverOverlap) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<int> {
        runtime::Mutex<int> shared(0);
        std::atomic<int> inside = 0;
        runtime::TaskSet<void> set;
        for (int t = 0; t < 8; ++t) {
            set.spawn([&]() -> awaitable<void> {
                for (int i = 0; i < 100; ++i) {
                    auto guard = co_await shared.lock();
                    EXPECT_EQ(++inside, 1);
                    const int seen = *guard;
                    // The yield sits between the read and the write, so two holders at once could
                    // both read the same value and lose an increment. The total would then fall
                    // short of 8 * 100 = 800.
                    co_await runtime::yield_now();
                    *guard = seen + 1;
                    --inside;
                }
            });
        }
        while (co_await set.join_next()) {
        }
        co_return *shared.try_lock().value();
    });
    EXPECT_EQ(result.value(), 800);
}

}  // namespace
