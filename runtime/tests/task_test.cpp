/*
 * Follows spawned tasks from start to join: returned values, escaped exceptions, aborts,
 * detaching, task sets, and handles that outlast their runtime. Code already running under
 * block_on spawns without naming a runtime and awaits the join; code on the test's own thread
 * passes rt to spawn and uses blocking_join. A task that fails reports it through the join's
 * result, whose error tells a panic, a cancellation and a repeated join apart. Flags shared
 * between a task and the test thread are atomics, since the two run on different threads.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;
using runtime::JoinError;

TEST(TaskTest, JoinGivesTheValue) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<int> {
        auto handle = runtime::spawn([]() -> awaitable<int> { co_return 41; });
        auto joined = co_await handle.join();
        co_return joined.value() + 1;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
}

TEST(TaskTest, EscapedExceptionsBecomePanics) {
    runtime::Runtime rt(2);
    auto with_message = runtime::spawn(rt, []() -> awaitable<void> {
        // The yield puts the throw after a suspension, so the exception escapes from a resumed
        // coroutine and not from its first run.
        co_await runtime::yield_now();
        throw std::runtime_error("boom");
    });
    auto without_message = runtime::spawn(rt, []() -> awaitable<int> {
        co_await runtime::yield_now();
        // An int has no what(), so the join can only report that the task panicked:
        // panic_message() is empty and message() falls back to a fixed text.
        throw 42;
    });
    auto first = with_message.blocking_join();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_panic());
    EXPECT_EQ(first.error().panic_message(), "boom");
    EXPECT_EQ(first.error().message(), "Task panicked: boom");

    auto second = without_message.blocking_join();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_panic());
    EXPECT_FALSE(second.error().panic_message().has_value());
    EXPECT_EQ(second.error().message(), "Task panicked with a message unknown");
}

TEST(TaskTest, AbortCancelsAtTheNextSuspension) {
    runtime::Runtime rt(2);
    std::atomic<bool> started = false;
    std::atomic<bool> unwound = false;
    // Records that the coroutine's locals were destroyed, which shows that an abort unwinds the
    // task instead of abandoning its frame.
    struct Unwind {
        std::atomic<bool>& flag;
        ~Unwind() { flag = true; }
    };
    auto handle = runtime::spawn(rt, [&]() -> awaitable<void> {
        Unwind unwind{unwound};
        // Set after unwind is built, so an abort sent once the flag is seen has a local to
        // destroy.
        started = true;
        co_await runtime::sleep(std::chrono::hours(1));
    });
    while (!started) std::this_thread::yield();
    // From a thread that is not a worker.
    handle.abort();
    auto result = handle.blocking_join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(result.error().message(), "Task cancelled");
    // Read without waiting: the locals must already be gone when blocking_join returns.
    EXPECT_TRUE(unwound);
}

TEST(TaskTest, AbortBeforeTheTaskRunsStillCancels) {
    runtime::Runtime rt(1);
    // Thread timing decides whether the abort arrives before the task's first turn or during its
    // sleep, so many rounds try both; each must end cancelled.
    for (int i = 0; i < 200; ++i) {
        auto handle = runtime::spawn(rt, []() -> awaitable<int> {
            co_await runtime::sleep(std::chrono::hours(1));
            co_return 1;
        });
        runtime::AbortHandle copy = handle.abort_handle();
        runtime::AbortHandle another = copy;
        another.abort();
        copy.abort();  // twice is harmless
        auto result = handle.blocking_join();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is_cancelled());
    }
}

TEST(TaskTest, AbortAfterTheEndChangesNothing) {
    runtime::Runtime rt(2);
    auto handle = runtime::spawn(rt, []() -> awaitable<int> { co_return 5; });
    auto abort = handle.abort_handle();
    auto result = handle.blocking_join();
    abort.abort();
    // The abort handle was taken before the join and still answers after the result has been
    // handed out.
    EXPECT_TRUE(abort.is_finished());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 5);
}

TEST(TaskTest, DroppingTheHandleDetaches) {
    runtime::Runtime rt(2);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The returned handle is a temporary that dies at the end of this statement. If that aborted
    // the task, done would stay false and the polling below would give up.
    runtime::spawn(rt, [done]() -> awaitable<void> {
        co_await runtime::sleep(std::chrono::milliseconds(20));
        *done = true;
    });
    auto result = rt.block_on(
        [done]() -> awaitable<bool> { co_return co_await eventually([&] { return done->load(); }); });
    EXPECT_TRUE(result.value());
}

TEST(TaskTest, TaskSetJoinsEachMemberThenReportsEmpty) {
    runtime::Runtime rt(3);
    auto result = rt.block_on([]() -> awaitable<int> {
        runtime::TaskSet<int> set;
        for (int i = 1; i <= 3; ++i) {
            set.spawn([i]() -> awaitable<int> {
                // The sleeps are 15, 10 and 5 ms for i = 1, 2 and 3, so members tend to finish in
                // reverse order. The sum 1 + 2 + 3 = 6 holds in whatever order they are joined.
                co_await runtime::sleep(std::chrono::milliseconds(5 * (4 - i)));
                co_return i;
            });
        }
        int sum = 0;
        while (auto next = co_await set.join_next()) {
            sum += next->value();
        }
        EXPECT_TRUE(set.empty());
        co_return sum;
    });
    EXPECT_EQ(result.value(), 6);
}

TEST(TaskTest, DroppingATaskSetAbortsItsMembers) {
    runtime::Runtime rt(2);
    auto live = std::make_shared<std::atomic<int>>(0);
    // Counts the member bodies that exist at the moment. Each holds a share of the counter, so its
    // destructor can still decrement it after the test's own scope has ended.
    struct Alive {
        std::shared_ptr<std::atomic<int>> count;
        explicit Alive(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
        ~Alive() { --*count; }
    };
    auto result = rt.block_on([live]() -> awaitable<bool> {
        {
            runtime::TaskSet<void> set;
            for (int i = 0; i < 3; ++i) {
                set.spawn([live]() -> awaitable<void> {
                    Alive alive(live);
                    co_await runtime::sleep(std::chrono::hours(1));
                });
            }
            // Without this wait the set could be dropped before its members start, and a count of
            // 0 would prove nothing.
            if (!co_await eventually([&] { return live->load() == 3; })) co_return false;
        }
        // The members may unwind after the set's destructor has returned, hence polling instead of
        // one look.
        co_return co_await eventually([&] { return live->load() == 0; });
    });
    EXPECT_TRUE(result.value());
}

TEST(TaskTest, ASecondJoinGivesAlreadyJoinedAtOnce) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto handle = runtime::spawn([]() -> awaitable<int> { co_return 7; });
        auto first = co_await handle.join();
        // It used to wait for ever; the limit only keeps a failure from hanging.
        auto second_join = handle.join();
        auto second = co_await runtime::timeout(std::chrono::seconds(10), std::move(second_join));
        // There are two layers: second has a value if the limit was not reached, and *second is
        // the join's own result, which must be the error.
        co_return first.value() == 7 && second.has_value() && !second->has_value() &&
            second->error().is_already_joined() && second->error().message() == "Task already joined";
    });
    EXPECT_TRUE(result.value());
}

TEST(TaskTest, AHandleOfATaskRefusedAfterShutdownOutlivesTheRuntime) {
    // Declared outside the block so that the handle is destroyed after the runtime.
    std::optional<runtime::JoinHandle<int>> late;
    {
        runtime::Runtime rt(1);
        rt.shutdown(std::chrono::seconds(5));
        late = runtime::spawn(rt, []() -> awaitable<int> { co_return 1; });
    }
    EXPECT_TRUE(late->blocking_join().error().is_cancelled());
    late.reset();  // touches nothing of the runtime that is gone
}

// A task spawned from outside the runtime starts in a turn of its worker's
// loop. When the loop stops before that turn, the coroutine never runs: the
// join gives "cancelled", and the handle outlives the runtime.
TEST(TaskTest, ATaskWhoseStartNeverRanEndsCancelled) {
    std::optional<runtime::JoinHandle<int>> never;
    {
        // One worker is essential: on a second one the task queued below could start while the
        // first is held.
        runtime::Runtime rt(1);
        std::atomic<bool> holding = false;
        std::atomic<bool> release = false;
        // Holds the only worker without suspending, so that nothing queued behind it runs.
        auto holder = runtime::spawn(rt, [&]() -> awaitable<void> {
            holding = true;
            while (!release) std::this_thread::yield();
            co_return;
        });
        while (!holding) std::this_thread::yield();
        never = runtime::spawn(rt, []() -> awaitable<int> { co_return 1; });
        // Shutdown gets a thread of its own because this one must set release while the shutdown
        // is under way.
        std::thread stopper([&] { rt.shutdown(std::chrono::milliseconds(1)); });
        while (!rt.io_context().stopped()) std::this_thread::yield();
        // Only now, with the loop stopped, may the worker go on; released earlier, it could return
        // to the loop and start the queued task.
        release = true;
        stopper.join();
        // The holder has no suspension at which to be cancelled, so it ends normally despite the
        // shutdown.
        EXPECT_TRUE(holder.blocking_join().has_value());
    }
    EXPECT_TRUE(never->blocking_join().error().is_cancelled());
    never.reset();  // touches nothing of the runtime that is gone
}

// An abort from a thread outside the runtime may come while the runtime
// ends: it finds the task still running, and by the time it posts the
// cancellation the task's loop may be gone. Such a post must not touch it.
TEST(TaskTest, AnAbortFromOutsideMayMeetTheEndOfItsRuntime) {
    for (int round = 0; round < 300; ++round) {
        std::optional<runtime::JoinHandle<void>> task;
        std::optional<std::thread> aborter;
        std::atomic<bool> go = false;
        {
            runtime::Runtime rt(1);
            task = runtime::spawn(rt, []() -> awaitable<void> { co_await runtime::sleep(std::chrono::hours(1)); });
            aborter.emplace([&go, abort = task->abort_handle()] {
                while (!go) std::this_thread::yield();
                abort.abort();
            });
            // Set just before the runtime's destructor runs, so that the abort and the destruction
            // overlap at a different point in each round.
            go = true;
        }
        aborter->join();
        // The outcome is the same whichever side wins: the abort or the end of the runtime cancels
        // the task.
        EXPECT_TRUE(task->blocking_join().error().is_cancelled());
    }
}

TEST(TaskTest, SpawnFindsTheCurrentRuntime) {
    runtime::Runtime rt(2);
    EXPECT_EQ(runtime::Runtime::current(), nullptr);
    auto result = rt.block_on([&]() -> awaitable<bool> {
        auto inner = runtime::spawn([&]() -> awaitable<bool> { co_return runtime::Runtime::current() == &rt; });
        co_return (co_await inner.join()).value() && runtime::Runtime::current() == &rt;
    });
    EXPECT_TRUE(result.value());
    // The test thread is not a worker, and block_on must not leave the runtime set as current on
    // it.
    EXPECT_EQ(runtime::Runtime::current(), nullptr);
}

}  // namespace
