/*
 * Tests waiting against the clock: sleeps, instants that saturate, periodic intervals, and limits
 * set on an operation with timeout or with a reusable Deadline. When a limit passes, the operation
 * is cancelled at its wait, and the caller resumes once that operation has ended. Many tests set a
 * wait of some milliseconds against a limit of seconds or hours, so the right outcome comes
 * quickly and is easy to tell from the wrong one. Elapsed times are checked from below only,
 * because a busy machine may wake a task late.
 */
#include <atomic>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "../src/runtime_impl.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;
using runtime::Clock;
using runtime::Instant;

TEST(TimeTest, SaturatingAddStopsAtTheClocksLastInstant) {
    const Instant now = Clock::now();
    struct Case {
        Instant from;
        runtime::Duration add;
        Instant expected;
    };
    // The rows cover ordinary sums, zero and negative steps, and both sides of the limit: the last
    // row lands exactly on the maximum, while the one before it would pass it by a nanosecond.
    const Case cases[] = {
        {now, std::chrono::seconds(60), now + std::chrono::seconds(60)},
        {now, runtime::Duration::zero(), now},
        {now, -std::chrono::seconds(1), now - std::chrono::seconds(1)},
        // The largest duration there is (what centuries saturate to), from now and near the end.
        {now, runtime::Duration::max(), Instant::max()},
        {Instant::max() - std::chrono::hours(1), std::chrono::hours(2), Instant::max()},
        {Instant::max(), std::chrono::nanoseconds(1), Instant::max()},
        {Instant::max() - std::chrono::seconds(1), std::chrono::seconds(1), Instant::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime::saturating_add(c.from, c.add), c.expected) << c.add.count();
    }
}

TEST(TimeTest, SleepWaitsAtLeastItsDuration) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto start = Clock::now();
        co_await runtime::sleep(std::chrono::milliseconds(20));
        // Computed before the second sleep, so it measures the first one alone.
        const bool slept = Clock::now() - start >= std::chrono::milliseconds(20);
        co_await runtime::sleep_until(Clock::now() - std::chrono::seconds(1));  // past: at once
        co_return slept;
    });
    EXPECT_TRUE(result.value());
}

TEST(TimeTest, LimitsTooLongForTheClockMeanNever) {
    // A limit of centuries must wait, not wrap into the past and end at once.
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto never = runtime::Duration::max();
        // If now plus the longest duration wrapped into the past, this sleep would end at once and
        // slept would hold a value; instead the 20 ms limit must win.
        auto slept = co_await runtime::timeout(std::chrono::milliseconds(20), runtime::sleep(never));
        EXPECT_FALSE(slept) << "a sleep of the longest duration ended";
        auto [tx, rx] = runtime::mpsc::unbounded<int>();
        (void)tx.send(5);
        // The 5 is already queued, so the receive can finish without waiting; only a wrapped limit
        // could make this a timeout.
        auto received = co_await runtime::timeout(never, rx.recv());
        EXPECT_TRUE(received.has_value()) << "the operation was timed out at once";
        const auto start = Clock::now();
        // The index is the position of the argument that finished, so 1 means the short sleep. The
        // elapsed time checked below rules out a select that returned early.
        auto first = co_await runtime::select(runtime::Sleep(never), runtime::Sleep(std::chrono::milliseconds(20)));
        EXPECT_EQ(first.index(), 1u);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
        co_return true;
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
        // This is 3.5 periods, or 140 ms. The ticks due at 40, 80 and 120 ms are missed by then
        // and the one at 160 ms is still ahead, so of the four ticks below three should be overdue
        // and the last needs a wait.
        co_await runtime::sleep(period * 3 + period / 2);
        for (int i = 0; i < 4; ++i) ticks.push_back(co_await interval.tick());
        co_return ticks;
    });
    const auto& ticks = result.value();
    ASSERT_EQ(ticks.size(), 5u);
    for (std::size_t k = 1; k < ticks.size(); ++k) {
        // Exact equality is possible because tick() gives the scheduled instant and not the time
        // of waking: tick 4 is 160 ms after tick 0 however late the task ran.
        EXPECT_EQ(ticks[k] - ticks[0], std::chrono::milliseconds(40) * k) << "tick " << k;
    }
}

TEST(TimeTest, MissedTicksComeWithoutWaiting) {
    // A schedule that began long ago: the missed ticks are there at once, and
    // the next one, half an hour away, is not.
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        constexpr auto period = std::chrono::hours(1);
        // Three and a half hours ago: the ticks for k = 0 to 3 are due, and k = 4 is half an hour
        // away.
        const Instant start = Clock::now() - period * 3 - period / 2;
        runtime::Interval interval(start, period);
        for (int k = 0; k <= 3; ++k) {
            // The interval is passed as an lvalue, so its schedule moves on from one select to the
            // next. The ten-minute sleep should lose each round.
            auto r = co_await runtime::select(interval, runtime::Sleep(std::chrono::minutes(10)));
            if (r.index() != 0 || std::get<0>(r) != start + period * k) co_return false;
        }
        auto next = co_await runtime::select(interval, runtime::Sleep(std::chrono::milliseconds(20)));
        // A tick that lost the select must not be consumed: the next one is still the fourth.
        co_return next.index() == 1 && interval.next_tick() == start + period * 4;
    });
    EXPECT_TRUE(result.value());
}

TEST(TimeTest, TimeoutCancelsTheInnerOperation) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = runtime::mpsc::unbounded<int>();
        bool inner_cancelled = false;
        // Notes how the receive ended. The flag can be a plain bool because timeout runs the
        // operation within the calling task.
        auto inner = [&]() -> awaitable<int> {
            try {
                auto message = co_await rx.recv();
                co_return message.value_or(-1);
            } catch (const boost::system::system_error& e) {
                inner_cancelled = e.code() == boost::asio::error::operation_aborted;
                // Rethrown so that the operation ends without a value; a value returned here would
                // count as its result even past the deadline.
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
        // The same lambda makes a fresh operation; with the 9 already queued it completes well
        // inside the limit.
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
    // The exception crosses timeout and then leaves the task, where it becomes a panic; its
    // message must survive both steps.
    EXPECT_EQ(result.error().panic_message(), "inner failure");
}

TEST(TimeTest, ReceivesUnderRepeatedTimeoutsLoseNothing) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<int> {
        auto [tx, rx] = runtime::mpsc::bounded<int>(4);
        // The sender moves into the task, so the channel closes when the task is done, and that
        // ends the receiving loop.
        runtime::spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
            for (int i = 0; i < 500; ++i) {
                co_await tx.send(i);
                // The pause of 300 microseconds is longer than the receiver's limit of 200, so
                // receives expire again and again, some close to the arrival of a message. With i
                // from 0 to 499 this happens 72 times.
                if (i % 7 == 0) co_await runtime::sleep(std::chrono::microseconds(300));
            }
        });
        int received = 0;
        for (;;) {
            auto r = co_await runtime::timeout(std::chrono::microseconds(200), rx.recv());
            // An empty r is only an expired limit, so try again; an empty *r means that the
            // channel is closed and drained.
            if (!r) continue;
            if (!*r) break;
            ++received;
        }
        co_return received;
    });
    // A message taken by a receive that was then cancelled would be missing from this count.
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
            // Set once the guard exists, so the abort finds something to unwind.
            waiting = true;
            co_await runtime::sleep(std::chrono::hours(1));
        };
        co_await runtime::timeout(std::chrono::hours(2), inner());
    });
    while (!waiting) std::this_thread::yield();
    handle.abort();
    EXPECT_TRUE(handle.blocking_join().error().is_cancelled());
    // The abort has to pass through timeout to the inner sleep, and the inner locals must be gone
    // before the join returns.
    EXPECT_TRUE(inner_unwound);
}


TEST(DeadlineTest, ExpiresCancellingTheWaitAndTakingNothing) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = runtime::mpsc::unbounded<int>();
        runtime::Deadline deadline;
        const auto start = Clock::now();
        auto timed = co_await deadline.run_for(20ms, rx.recv());
        EXPECT_FALSE(timed);
        EXPECT_GE(Clock::now() - start, 20ms);
        // The task's later waits are not cancelled.
        co_await runtime::sleep(1ms);
        (void)tx.send(5);
        // Were the cancelled receive still registered as a waiter, the 5 could go to it instead of
        // staying in the queue.
        EXPECT_EQ(rx.try_recv().value(), 5);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(DeadlineTest, ALaterWaitInsideAnExpiredOperationFailsToo) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        // Keeps waiting after it has been cancelled. The first sleep fails after about 10 ms and
        // the other two must fail at once, giving 3; a cancellation that worked only once would
        // leave it asleep for an hour.
        auto stubborn = []() -> awaitable<int> {
            int waits = 0;
            for (int i = 0; i < 3; ++i) {
                try {
                    co_await runtime::sleep(std::chrono::hours(1));
                } catch (const boost::system::system_error&) {
                    ++waits;  // swallowed: the next wait must fail as well
                }
            }
            co_return waits;
        };
        auto timed = co_await runtime::timeout(10ms, stubborn());
        // The operation ended on its own, past the deadline: its value wins.
        co_return timed.value_or(-1) == 3;
    });
    EXPECT_TRUE(result.value());
}

TEST(DeadlineTest, CompletionBeforeTheDeadlineGivesTheValue) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<int> {
        auto [tx, rx] = runtime::mpsc::unbounded<int>();
        runtime::spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
            co_await runtime::sleep(5ms);
            (void)tx.send(7);
        });
        runtime::Deadline deadline;
        // The receive really waits here, for about 5 ms. The result has two layers: value() takes
        // off the deadline's, and value_or the channel's, which is empty if the channel closed.
        auto timed = co_await deadline.run_for(std::chrono::seconds(30), rx.recv());
        co_return timed.value().value_or(-1);
    });
    EXPECT_EQ(result.value(), 7);
}

TEST(DeadlineTest, RearmsEarlierAndLaterAcrossRuns) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = runtime::mpsc::unbounded<int>();
        runtime::Deadline deadline;
        // Finishes without suspending, so a run on it ends with its deadline still far off.
        auto ready = []() -> awaitable<int> { co_return 1; };
        // A far deadline leaves the timer waiting for an hour...
        EXPECT_EQ((co_await deadline.run_for(std::chrono::hours(1), ready())).value(), 1);
        EXPECT_TRUE(deadline.timer_pending());
        // ...an earlier one moves it,
        EXPECT_FALSE(co_await deadline.run_for(20ms, rx.recv()));
        // a short one that is not reached leaves it for a little while,
        EXPECT_EQ((co_await deadline.run_for(10ms, ready())).value(), 1);
        // and a later one is not cut short by the early ring: the timer sets itself for the rest.
        auto slow = []() -> awaitable<int> {
            // Longer than the 10 ms alarm left over from the run before, so that alarm rings in
            // the middle of this run and must not cancel it.
            co_await runtime::sleep(60ms);
            co_return 2;
        };
        EXPECT_EQ((co_await deadline.run_for(std::chrono::seconds(20), slow())).value(), 2);
        // Many runs on one deadline, each either way.
        for (int i = 0; i < 50; ++i) {
            // Runs 0, 10, 20, 30 and 40 expire, since nothing is ever sent to rx; the other 45
            // complete at once.
            if (i % 10 == 0) {
                EXPECT_FALSE(co_await deadline.run_for(1ms, rx.recv()));
            } else {
                EXPECT_EQ((co_await deadline.run_for(std::chrono::seconds(20), ready())).value(), 1);
            }
        }
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(DeadlineTest, AbortWhileWaitingCancelsTheTask) {
    runtime::Runtime rt(2);
    std::atomic<bool> waiting = false;
    std::atomic<bool> after_wait = false;
    auto handle = runtime::spawn(rt, [&]() -> awaitable<void> {
        runtime::Deadline deadline;
        auto wait = [&]() -> awaitable<void> {
            waiting = true;
            co_await runtime::sleep(std::chrono::hours(1));
        };
        (void)co_await deadline.run_for(std::chrono::hours(2), wait());
        after_wait = true;
        co_await runtime::sleep(std::chrono::hours(1));  // aborted: fails at once
    });
    while (!waiting) std::this_thread::yield();
    handle.abort();
    EXPECT_TRUE(handle.blocking_join().error().is_cancelled());
    // An abort leaves run_for as an exception. Were it reported as an elapsed deadline, the
    // discarded result would let the task go on and set this flag.
    EXPECT_FALSE(after_wait);
}

TEST(DeadlineTest, NestedDeadlinesEachCancelTheirOwnRun) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = runtime::mpsc::unbounded<int>();
        auto inner = [&]() -> awaitable<bool> {
            // This limit passes first, so the outer timeout sees an operation that completed
            // normally with true.
            auto r = co_await runtime::timeout(10ms, rx.recv());
            co_return !r;
        };
        auto outer_inner_first = co_await runtime::timeout(std::chrono::seconds(20), inner());
        EXPECT_TRUE(outer_inner_first.value());
        auto long_inner = [&]() -> awaitable<bool> {
            // Here the outer limit passes first. The inner timeout must pass that cancellation on;
            // taken for its own limit, it would make long_inner return true and the outer call
            // succeed.
            auto r = co_await runtime::timeout(std::chrono::hours(1), rx.recv());
            co_return !r;
        };
        auto outer_first = co_await runtime::timeout(10ms, long_inner());
        EXPECT_FALSE(outer_first);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(DeadlineTest, TimeoutsSpawnNoTaskAndLeaveNoTimer) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([&rt]() -> awaitable<bool> {
        // Runs inside the timeout, so a helper task started for the timing would be counted too.
        auto count = [&rt]() -> awaitable<std::size_t> { co_return rt.impl().live_task_count(); };
        auto seen = co_await runtime::timeout(std::chrono::seconds(20), count());
        co_return seen.value() == 1;  // only this task
    });
    EXPECT_TRUE(result.value());

    // On an io_context of its own, run() returns only once no timer waits.
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    bool done = false;
    auto body = [&]() -> awaitable<void> {
        auto ready = []() -> awaitable<int> { co_return 1; };
        for (int i = 0; i < 10; ++i) (void)co_await runtime::timeout(std::chrono::hours(1), ready());
        // Its timer may stay pending between runs; destroying the deadline at the end of the body
        // has to take the timer away.
        runtime::Deadline deadline;
        for (int i = 0; i < 10; ++i) (void)co_await deadline.run_for(std::chrono::hours(1), ready());
        done = true;
    };
    // The signal is never emitted; it is here to give the coroutine a connected cancellation slot.
    boost::asio::co_spawn(io, body(), boost::asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(done);
    // The context counts as stopped if it ran out of work. With an hour-long timer left, run_for
    // would return after 20 seconds with this still false.
    EXPECT_TRUE(io.stopped());
}

}  // namespace
