/*
 * Checks the life of a runtime as seen from a plain thread: where its tasks run, what shutdown
 * does to them, and how a failure in the main coroutine comes back. The test bodies are not
 * coroutines, so they pass the runtime to spawn and wait with block_on or blocking_join.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

TEST(RuntimeTest, RunsTasksOnExactlyItsWorkers) {
    runtime::Runtime rt(3);
    EXPECT_EQ(rt.worker_threads(), 3u);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    runtime::TaskSet<void> set;
    for (int i = 0; i < 64; ++i) {
        set.spawn(rt, [&]() -> awaitable<void> {
            for (int k = 0; k < 5; ++k) {
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                // Each sleep suspends the task, which gives it a chance to resume on another
                // worker before it records its thread again.
                co_await runtime::sleep(std::chrono::milliseconds(1));
            }
        });
    }
    auto result = rt.block_on([&]() -> awaitable<void> {
        while (co_await set.join_next()) {
        }
    });
    EXPECT_TRUE(result);
    // This is an upper bound, since nothing forces every worker to take part. The calling thread
    // must not appear, even though it is blocked in block_on meanwhile.
    EXPECT_LE(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(RuntimeTest, ShutdownCancelsEveryTask) {
    runtime::Runtime rt(2);
    std::atomic<int> started = 0;
    std::vector<runtime::JoinHandle<void>> handles;
    for (int i = 0; i < 10; ++i) {
        handles.push_back(runtime::spawn(rt, [&]() -> awaitable<void> {
            ++started;
            co_await runtime::sleep(std::chrono::hours(1));
        }));
    }
    while (started < 10) std::this_thread::yield();
    // All ten tasks have started by now, and each sleeps for an hour, so they can end during the
    // test only by being cancelled.
    rt.shutdown(std::chrono::seconds(30));
    for (auto& handle : handles) {
        EXPECT_TRUE(handle.blocking_join().error().is_cancelled());
    }
    // Spawned after the end: cancelled at once.
    auto late = runtime::spawn(rt, []() -> awaitable<int> { co_return 1; });
    EXPECT_TRUE(late.blocking_join().error().is_cancelled());
    rt.shutdown(std::chrono::seconds(1));  // again: nothing to do
}

TEST(RuntimeTest, BlockOnGivesThePanic) {
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<int> {
        // Yielding first makes the exception leave a coroutine that has already been suspended and
        // resumed, not one still in its first run.
        co_await runtime::yield_now();
        throw std::logic_error("main failed");
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Task panicked: main failed");
}

}  // namespace
