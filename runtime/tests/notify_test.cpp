/*
 * Checks the notify primitive, whose notify_one wakes one waiter or leaves a permit behind when
 * nobody waits. The tests spawn tasks that await notified, use waiter_count to learn when they are
 * parked, and only then notify. They cover the waking order, the limit of one kept permit, and
 * what becomes of a wake-up whose waiter is aborted at the same moment.
 */
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

// Records the order of wake-ups. Waiters add from whichever worker they run on while the main task
// polls the size, so both methods take the mutex.
struct Order {
    std::mutex mutex;
    std::vector<int> woken;
    void add(int id) {
        std::lock_guard lock(mutex);
        woken.push_back(id);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return woken.size();
    }
};

TEST(NotifyTest, WakesWaitersOneAtATimeInWaitingOrder) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<std::vector<int>> {
        runtime::Notify notify;
        Order order;
        std::vector<runtime::JoinHandle<void>> waiters;
        for (int id = 1; id <= 3; ++id) {
            waiters.push_back(runtime::spawn([&, id]() -> awaitable<void> {
                co_await notify.notified();
                order.add(id);
            }));
            EXPECT_TRUE(co_await eventually([&] { return notify.waiter_count() == static_cast<std::size_t>(id); }));
        }
        for (std::size_t woken = 1; woken <= 3; ++woken) {
            notify.notify_one();
            // One wake-up is recorded before the next is sent. Two waiters woken together could
            // run on different workers and add their ids in either order.
            EXPECT_TRUE(co_await eventually([&] { return order.size() == woken; }));
        }
        for (auto& waiter : waiters) co_await waiter.join();
        // The vector is read without the mutex because every waiter has been joined and none can
        // add to it any more.
        co_return order.woken;
    });
    EXPECT_EQ(result.value(), (std::vector<int>{1, 2, 3}));
}

TEST(NotifyTest, KeepsOnePermitWhenNobodyWaits) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        runtime::Notify notify;
        notify.notify_one();
        notify.notify_one();
        co_await notify.notified();  // the kept permit: at once
        // Two notifications with nobody waiting leave one permit, and the await above used it. The
        // sleep at index 1 must therefore win; a second stored permit would give index 0.
        auto second = co_await runtime::select(notify, runtime::Sleep(std::chrono::milliseconds(50)));
        co_return second.index() == 1;
    });
    EXPECT_TRUE(result.value());
}

TEST(NotifyTest, AWakeUpForAnAbortedWaiterPassesOn) {
    runtime::Runtime rt(3);
    // The wake-up and the abort race for the first waiter, so the test repeats the race and
    // accepts either outcome.
    for (int round = 0; round < 30; ++round) {
        auto result = rt.block_on([]() -> awaitable<bool> {
            runtime::Notify notify;
            std::atomic<bool> first_woken = false;
            std::atomic<bool> second_woken = false;
            auto first = runtime::spawn([&]() -> awaitable<void> {
                co_await notify.notified();
                first_woken = true;
            });
            co_await eventually([&] { return notify.waiter_count() == 1; });
            auto second = runtime::spawn([&]() -> awaitable<void> {
                co_await notify.notified();
                second_woken = true;
            });
            co_await eventually([&] { return notify.waiter_count() == 2; });
            notify.notify_one();
            first.abort();
            auto first_end = co_await first.join();
            // Exactly one of them has the wake-up.
            if (first_end.has_value()) {
                EXPECT_TRUE(first_woken);
                // The first waiter used the wake-up, so the second must still be parked after 20
                // ms. It is then aborted and joined because it holds references to locals of this
                // coroutine.
                auto r = co_await runtime::select(second, runtime::Sleep(std::chrono::milliseconds(20)));
                EXPECT_EQ(r.index(), 1u);
                second.abort();
                co_await second.join();
            } else {
                // The first waiter was cancelled, so the wake-up has to reach the second; if it
                // were lost, this join would not return.
                EXPECT_TRUE((co_await second.join()).has_value());
                EXPECT_TRUE(second_woken);
            }
            co_return true;
        });
        ASSERT_TRUE(result.value());
    }
}

}  // namespace
