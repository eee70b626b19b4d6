#include <atomic>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;
using runtime::Clock;
using runtime::Instant;

TEST(TimeTest, SleepWaitsAtLeastItsDuration) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto start = Clock::now();
        co_await runtime::sleep(std::chrono::milliseconds(20));
        const bool slept = Clock::now() - start >= std::chrono::milliseconds(20);
        co_await runtime::sleep_until(Clock::now() - std::chrono::seconds(1));  // past: at once
        co_return slept;
    });
    EXPECT_TRUE(result.value());
}

TEST(TimeTest, IntervalDeliversMissedTicksOnItsSchedule) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<std::vector<Instant>> {
        constexpr auto period = std::chrono::milliseconds(40);
        runtime::Interval interval(period);
        std::vector<Instant> ticks;
        ticks.push_back(co_await interval.tick());  // the first at once
        co_await runtime::sleep(period * 3 + period / 2);
        for (int i = 0; i < 4; ++i) ticks.push_back(co_await interval.tick());
        co_return ticks;
    });
    const auto& ticks = result.value();
    ASSERT_EQ(ticks.size(), 5u);
    for (std::size_t k = 1; k < ticks.size(); ++k) {
        EXPECT_EQ(ticks[k] - ticks[0], std::chrono::milliseconds(40) * k) << "tick " << k;
    }
}

TEST(TimeTest, MissedTicksComeWithoutWaiting) {
    // A schedule that began long ago: the missed ticks are there at once, and
    // the next one, half an hour away, is not.
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        constexpr auto period = std::chrono::hours(1);
        const Instant start = Clock::now() - period * 3 - period / 2;
        runtime::Interval interval(start, period);
        for (int k = 0; k <= 3; ++k) {
            auto r = co_await runtime::select(interval, runtime::Sleep(std::chrono::minutes(10)));
            if (r.index() != 0 || std::get<0>(r) != start + period * k) co_return false;
        }
        auto next = co_await runtime::select(interval, runtime::Sleep(std::chrono::milliseconds(20)));
        co_return next.index() == 1 && interval.next_tick() == start + period * 4;
    });
    EXPECT_TRUE(result.value());
}

TEST(TimeTest, TimeoutCancelsTheInnerOperation) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = runtime::mpsc::unbounded<int>();
        bool inner_cancelled = false;
        auto inner = [&]() -> awaitable<int> {
            try {
                auto message = co_await rx.recv();
                co_return message.value_or(-1);
            } catch (const boost::system::system_error& e) {
                inner_cancelled = e.code() == boost::asio::error::operation_aborted;
                throw;
            }
        };
        auto timed = co_await runtime::timeout(std::chrono::milliseconds(20), inner());
        EXPECT_FALSE(timed);
        EXPECT_EQ(timed.error().message(), "deadline has elapsed");
        EXPECT_TRUE(inner_cancelled);  // finished before timeout returned
        (void)tx.send(8);
        EXPECT_EQ(rx.try_recv().value(), 8);  // the cancelled receive took nothing

        (void)tx.send(9);
        auto quick = co_await runtime::timeout(std::chrono::seconds(30), inner());
        EXPECT_EQ(quick.value(), 9);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(TimeTest, TimeoutPassesOnWhatTheOperationThrows) {
    runtime::Runtime rt(2);
    auto handle = runtime::spawn(rt, []() -> awaitable<void> {
        auto failing = []() -> awaitable<void> {
            co_await runtime::yield_now();
            throw std::runtime_error("inner failure");
        };
        co_await runtime::timeout(std::chrono::seconds(30), failing());
    });
    auto result = handle.blocking_join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().panic_message(), "inner failure");
}

TEST(TimeTest, ReceivesUnderRepeatedTimeoutsLoseNothing) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<int> {
        auto [tx, rx] = runtime::mpsc::bounded<int>(4);
        runtime::spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
            for (int i = 0; i < 500; ++i) {
                co_await tx.send(i);
                if (i % 7 == 0) co_await runtime::sleep(std::chrono::microseconds(300));
            }
        });
        int received = 0;
        for (;;) {
            auto r = co_await runtime::timeout(std::chrono::microseconds(200), rx.recv());
            if (!r) continue;
            if (!*r) break;
            ++received;
        }
        co_return received;
    });
    EXPECT_EQ(result.value(), 500);
}

TEST(TimeTest, AbortingTheOuterTaskCancelsATimedOperation) {
    runtime::Runtime rt(2);
    std::atomic<bool> inner_unwound = false;
    std::atomic<bool> waiting = false;
    auto handle = runtime::spawn(rt, [&]() -> awaitable<void> {
        auto inner = [&]() -> awaitable<void> {
            struct Unwind {
                std::atomic<bool>& flag;
                ~Unwind() { flag = true; }
            } unwind{inner_unwound};
            waiting = true;
            co_await runtime::sleep(std::chrono::hours(1));
        };
        co_await runtime::timeout(std::chrono::hours(2), inner());
    });
    while (!waiting) std::this_thread::yield();
    handle.abort();
    EXPECT_TRUE(handle.blocking_join().error().is_cancelled());
    EXPECT_TRUE(inner_unwound);
}

}  // namespace
