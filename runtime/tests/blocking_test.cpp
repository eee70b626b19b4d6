/*
 * Runs callables through runtime::spawn_blocking and checks that their results and exceptions come
 * back to the awaiting task. The first tests await one call, or six at once, and compare what
 * block_on returns. The last two start a call, spin until in_blocking shows that it runs, then
 * shut the runtime down with a limit shorter or longer than the call. State that a call may still
 * touch after the shutdown is shared by shared_ptr.
 */
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

TEST(BlockingTest, GivesTheResultOfTheWork) {
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<std::string> {
        // Taken inside the coroutine and copied into the callable, so the callable compares its
        // own thread with the one that runs this task.
        const auto worker = std::this_thread::get_id();
        auto where = [worker] {
            return std::string(std::this_thread::get_id() == worker ? "on a worker" : "elsewhere");
        };
        auto text = co_await runtime::spawn_blocking(where);
        co_return text.value();
    });
    EXPECT_EQ(result.value(), "elsewhere");
}

TEST(BlockingTest, AThrowIsAPanic) {
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<std::string> {
        auto fail = []() -> int { throw std::runtime_error("no file"); };
        // The exception does not pass through the co_await: it arrives as an error whose message
        // is "Task panicked: " and the text of what().
        auto outcome = co_await runtime::spawn_blocking(fail);
        co_return outcome.error().message();
    });
    EXPECT_EQ(result.value(), "Task panicked: no file");
}

TEST(BlockingTest, ManyAtOnceDoNotWaitForEachOther) {
    // Each section waits until all of them run: they need threads of their own.
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<int> {
        // Six sections against two workers: if they ran on the workers, no more than two could
        // arrive and the sum would fall short.
        constexpr int count = 6;
        auto arrived = std::make_shared<std::atomic<int>>(0);
        runtime::TaskSet<int> set;
        for (int i = 0; i < count; ++i) {
            set.spawn([arrived]() -> awaitable<int> {
                auto meet = [arrived] {
                    ++*arrived;
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    // The deadline turns a lack of threads into a section that returns 0, and so a
                    // wrong sum, instead of a hang.
                    while (arrived->load() < count && std::chrono::steady_clock::now() < give_up) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    return arrived->load() >= count ? 1 : 0;
                };
                auto r = co_await runtime::spawn_blocking(std::move(meet));
                co_return r.value();
            });
        }
        int all = 0;
        while (auto next = co_await set.join_next()) all += next->value();
        co_return all;
    });
    EXPECT_EQ(result.value(), 6);
}

// A latch that opens once and stays open. The predicate in wait() covers a release() that came
// first as well as spurious wake-ups.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            // Setting the flag under the mutex keeps a waiter from seeing it closed and then
            // missing the notification before it sleeps.
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(BlockingTest, ShutdownDoesNotWaitForWorkPastTheLimit) {
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Declared outside the block so that both can be joined after the runtime is destroyed.
    runtime::JoinHandle<void> sleeper;
    runtime::JoinHandle<bool> blocked;
    {
        runtime::Runtime rt(2);
        std::atomic<bool> in_blocking = false;
        sleeper = runtime::spawn(rt, []() -> awaitable<void> { co_await runtime::sleep(std::chrono::hours(1)); });
        blocked = runtime::spawn(rt, [gate, finished, &in_blocking]() -> awaitable<bool> {
            auto work = [gate, finished, &in_blocking] {
                in_blocking = true;
                gate->wait();  // released only after the shutdown below returned
                *finished = true;
            };
            auto r = co_await runtime::spawn_blocking(std::move(work));
            co_return r.has_value();
        });
        while (!in_blocking) std::this_thread::yield();
        // The gate is still closed, so the 100 ms run out and both waiting tasks are cancelled.
        rt.shutdown(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(sleeper.blocking_join().error().is_cancelled());
    EXPECT_TRUE(blocked.blocking_join().error().is_cancelled());
    // Must be read before the release, after which the thread may set it at any moment.
    EXPECT_FALSE(*finished);
    gate->release();  // the left-over thread ends on its own
}

TEST(BlockingTest, ShutdownWaitsForWorkWithinTheLimit) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    runtime::Runtime rt(1);
    std::atomic<bool> in_blocking = false;
    auto task = runtime::spawn(rt, [finished, &in_blocking]() -> awaitable<void> {
        auto work = [finished, &in_blocking] {
            in_blocking = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *finished = true;
        };
        co_await runtime::spawn_blocking(std::move(work));
    });
    while (!in_blocking) std::this_thread::yield();
    // The limit far exceeds the 50 ms of work, so the shutdown may return only once the flag is
    // set.
    rt.shutdown(std::chrono::seconds(60));
    EXPECT_TRUE(*finished);
}

}  // namespace
