/*
 * Runs the limiter on real runtimes with real timers and counts the grants. Each test creates a
 * limiter inside block_on, spawns acquisitions that raise a shared counter, and polls that counter
 * until the expected grants have arrived. A short sleep then gives surplus grants time to show up
 * before the count is read. Results are returned from the coroutine and asserted outside it,
 * before the runtime is shut down.
 */
#include "async_rate_limit/rate_limiter.hpp"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

using async_rate_limit::RateLimiter;
using boost::asio::awaitable;
using namespace std::chrono_literals;

// Spawns `count` acquisitions that each bump `granted` when they get a permit.
std::vector<runtime::JoinHandle<void>> spawn_acquisitions(const RateLimiter& limiter, int count,
                                                          std::shared_ptr<std::atomic<int>> granted) {
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int i = 0; i < count; ++i) {
        // The captures are copies because the tasks outlive this call. Each limiter copy shares
        // the same state and keeps it alive until its task is gone.
        tasks.push_back(runtime::spawn([limiter, granted]() -> awaitable<void> {
            co_await limiter.acquire();
            granted->fetch_add(1);
        }));
    }
    return tasks;
}

// Polls once per millisecond and returns at `expected` or above, so an exact count has to be
// checked by the caller. There is no time limit: a grant that never comes keeps the test waiting.
awaitable<void> wait_for(const std::atomic<int>& value, int expected) {
    while (value.load() < expected) {
        co_await runtime::sleep(1ms);
    }
}

TEST(RateLimiter, AllowanceThenWaitForTheNextWindow) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<int> {
        auto limiter = RateLimiter::create(10s, 3);
        auto granted = std::make_shared<std::atomic<int>>(0);
        auto tasks = spawn_acquisitions(limiter, 4, granted);
        co_await wait_for(*granted, 3);
        // Time for a fourth grant to show up, yet far below the 10 s interval.
        co_await runtime::sleep(50ms);
        const int seen = granted->load();
        for (auto& task : tasks) task.abort();
        co_return seen;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 3);
    rt.shutdown(5s);
}

TEST(RateLimiter, TickLetsAllowanceOfTheWaitersThrough) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<std::pair<int, int>> {
        auto limiter = RateLimiter::create(2s, 10);
        auto granted = std::make_shared<std::atomic<int>>(0);
        auto first_window = spawn_acquisitions(limiter, 10, granted);
        co_await wait_for(*granted, 10);
        // All ten tasks have counted by now, so no late increment can leak into the second phase.
        granted->store(0);
        auto waiting = spawn_acquisitions(limiter, 12, granted);
        co_await wait_for(*granted, 10);  // the next tick lets ten through
        co_await runtime::sleep(200ms);   // well before the tick after it
        const int after_tick = granted->load();
        co_await wait_for(*granted, 12);  // the following tick takes the rest
        co_return std::pair{after_tick, granted->load()};
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, 10);
    EXPECT_EQ(result->second, 12);
    rt.shutdown(5s);
}

TEST(RateLimiter, RaceForTheLastPermitHasOneWinner) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<int> {
        int winners_total = 0;
        for (int round = 0; round < 20; ++round) {
            auto limiter = RateLimiter::create(10s, 1);
            auto granted = std::make_shared<std::atomic<int>>(0);
            auto tasks = spawn_acquisitions(limiter, 2, granted);
            co_await wait_for(*granted, 1);
            co_await runtime::sleep(5ms);
            // Each round adds one when a single task wins; one double grant in 20 rounds would
            // make the sum 21.
            winners_total += granted->load();
            for (auto& task : tasks) task.abort();
        }
        co_return winners_total;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 20);
    rt.shutdown(5s);
}

TEST(RateLimiter, AbandonedWaitLeavesNoHarm) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<int> {
        auto limiter = RateLimiter::create(300ms, 1);
        auto granted = std::make_shared<std::atomic<int>>(0);
        auto first = spawn_acquisitions(limiter, 1, granted);
        co_await wait_for(*granted, 1);
        auto abandoned = spawn_acquisitions(limiter, 1, granted);
        co_await runtime::sleep(20ms);
        abandoned[0].abort();
        (void)co_await abandoned[0].join();
        // The stale entry is woken without effect; a new acquisition gets the
        // next window's permit.
        auto later = spawn_acquisitions(limiter, 1, granted);
        co_await wait_for(*granted, 2);
        co_return granted->load();
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 2);
    rt.shutdown(5s);
}

TEST(RateLimiter, RefillTaskEndsWithTheLimiter) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        runtime::AbortHandle refill;
        {
            auto limiter = RateLimiter::create(20ms, 5);
            refill = limiter.refill_task();
            co_await limiter.acquire();
            EXPECT_FALSE(refill.is_finished());
        }
        // The refill task notices the missing state only at its next tick, up to 20 ms later. The
        // bound of 5000 sleeps, about five seconds, turns a task that never ends into a failure
        // instead of a hang.
        for (int i = 0; i < 5000 && !refill.is_finished(); ++i) {
            co_await runtime::sleep(1ms);
        }
        co_return refill.is_finished();
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    rt.shutdown(5s);
}

}  // namespace
