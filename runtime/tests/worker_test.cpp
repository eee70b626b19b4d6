#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

TEST(WorkerTest, ASpawnedTaskStaysOnItsSpawnersWorker) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto parent = runtime::Runtime::current_worker_index();
        const auto parent_thread = std::this_thread::get_id();
        bool same = parent.has_value();
        for (int i = 0; i < 16; ++i) {
            auto child = runtime::spawn([]() -> awaitable<std::pair<std::optional<std::size_t>, std::thread::id>> {
                co_await runtime::sleep(std::chrono::milliseconds(1));
                co_return std::pair{runtime::Runtime::current_worker_index(), std::this_thread::get_id()};
            });
            auto joined = co_await child.join();
            same = same && joined->first == parent && joined->second == parent_thread;
        }
        // And after every suspension the parent is still where it was.
        co_return same&& runtime::Runtime::current_worker_index() == parent&& std::this_thread::get_id() ==
            parent_thread;
    });
    EXPECT_TRUE(result.value());
    EXPECT_EQ(runtime::Runtime::current_worker_index(), std::nullopt);
}

TEST(WorkerTest, SpawnBalancedSpreadsOverEveryWorker) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<std::set<std::size_t>> {
        std::set<std::size_t> seen;
        runtime::TaskSet<std::size_t> set;
        for (int i = 0; i < 8; ++i) {
            set.spawn_balanced([]() -> awaitable<std::size_t> { co_return *runtime::Runtime::current_worker_index(); });
        }
        while (auto next = co_await set.join_next()) {
            seen.insert(next->value());
        }
        co_return seen;
    });
    EXPECT_EQ(result.value(), (std::set<std::size_t>{0, 1, 2, 3}));
}

TEST(WorkerTest, WakeUpsCrossWorkers) {
    runtime::Runtime rt(3);
    auto result = rt.block_on([]() -> awaitable<int> {
        // A ping-pong between tasks on different workers.
        auto [to_far_tx, to_far_rx] = runtime::mpsc::bounded<int>(1);
        auto [back_tx, back_rx] = runtime::mpsc::unbounded<int>();
        auto far = runtime::spawn_balanced(
            [rx = std::move(to_far_rx), tx = std::move(back_tx)]() mutable -> awaitable<void> {
                while (auto n = co_await rx.recv()) {
                    (void)tx.send(*n + 1);
                }
            });
        int value = 0;
        for (int i = 0; i < 1000; ++i) {
            (void)co_await to_far_tx.send(value);
            value = (co_await back_rx.recv()).value();
        }
        { auto drop = std::move(to_far_tx); }
        (void)co_await far.join();
        co_return value;
    });
    EXPECT_EQ(result.value(), 1000);
}

// One task wakes, without suspending in between, many tasks spread over the
// other workers and its own: the wake-ups for each worker leave together once
// the waking task suspends, and every waiter gets its own value. The other
// workers sleep by then, so one of them is woken from here and wakes the
// rest, whose wake-ups wait parked with them.
TEST(WorkerTest, ManyWakeUpsMadeAtOnceReachEveryWaiter) {
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<bool> {
        constexpr int waiters = 300;
        std::vector<runtime::oneshot::Sender<int>> senders;
        runtime::TaskSet<bool> set;
        for (int i = 0; i < waiters; ++i) {
            auto [tx, rx] = runtime::oneshot::channel<int>();
            senders.push_back(std::move(tx));
            set.spawn_balanced([rx = std::move(rx), i]() mutable -> awaitable<bool> {
                auto value = co_await rx.recv();
                co_return value.has_value() && *value == i;
            });
        }
        // Let every waiter park first, so that each send is a wake-up.
        co_await runtime::sleep(std::chrono::milliseconds(20));
        for (int i = 0; i < waiters; ++i) {
            (void)senders[static_cast<std::size_t>(i)].send(i);
        }
        bool all = true;
        int joined = 0;
        while (auto next = co_await set.join_next()) {
            all = all && next->value();
            ++joined;
        }
        co_return all&& joined == waiters;
    });
    EXPECT_TRUE(result.value());
}

// A wake-up for a task of another worker, sent with send_wakeups_now, reaches
// it while the waking handler still runs (it would otherwise wait until the
// handler returns).
TEST(WorkerTest, SendWakeupsNowWakesAnotherWorkersTaskBeforeTheHandlerReturns) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto own = runtime::Runtime::current_worker_index();
        std::vector<runtime::oneshot::Sender<int>> senders;
        std::vector<std::shared_ptr<std::atomic<int>>> seen;  // the task's worker + 1, then -1 once woken
        runtime::TaskSet<void> set;
        // Two tasks spread in turn over two workers: one is on the other.
        for (int i = 0; i < 2; ++i) {
            auto [tx, rx] = runtime::oneshot::channel<int>();
            senders.push_back(std::move(tx));
            auto mark = std::make_shared<std::atomic<int>>(0);
            seen.push_back(mark);
            set.spawn_balanced([rx = std::move(rx), mark]() mutable -> awaitable<void> {
                mark->store(static_cast<int>(*runtime::Runtime::current_worker_index()) + 1);
                (void)co_await rx.recv();
                mark->store(-1);
            });
        }
        std::optional<std::size_t> far;
        for (int tries = 0; tries < 5000 && !far; ++tries) {
            co_await runtime::sleep(std::chrono::milliseconds(1));
            for (std::size_t i = 0; i < seen.size(); ++i) {
                const int mark = seen[i]->load();
                if (mark > 0 && static_cast<std::size_t>(mark - 1) != *own) {
                    far = i;
                }
            }
        }
        if (!far) {
            co_return false;
        }
        // Let it park, so that the send is a wake-up.
        co_await runtime::sleep(std::chrono::milliseconds(20));
        (void)senders[*far].send(1);
        runtime::send_wakeups_now();
        bool woken = false;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !woken && std::chrono::steady_clock::now() < until;) {
            woken = seen[*far]->load() == -1;
        }
        for (std::size_t i = 0; i < senders.size(); ++i) {
            if (i != *far) {
                (void)senders[i].send(0);
            }
        }
        while (co_await set.join_next()) {
        }
        co_return woken;
    });
    EXPECT_TRUE(result.value());
}

// Runs as a user with no other processes, allowed a handful of threads, and
// asks for 200 workers: exits 0 when the runtime reports the failure.
[[noreturn]] void start_many_workers_under_a_small_limit() {
    const uid_t user = 61000 + static_cast<uid_t>(getpid() % 4000);
    const rlimit limit{8, 8};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
        _exit(3);
    }
    try {
        runtime::Runtime rt(200);
        _exit(2);
    } catch (const std::system_error&) {
        _exit(0);
    }
}

// A runtime that cannot start all its threads stops those that did start and
// reports the failure; it used to destroy them running (std::terminate).
// A thread outside the runtime wakes a task, and the runtime ends as soon as
// the task has run: the waking thread may still be inside its post to the
// task's loop when that loop is destroyed (ThreadSanitizer saw the signal
// thread do this). Each round gives the race another chance.
TEST(WorkerTest, AWakeFromOutsideMayMeetTheEndOfItsRuntime) {
    for (int round = 0; round < 200; ++round) {
        auto [tx, rx] = runtime::oneshot::channel<int>();
        std::optional<std::thread> sender;
        std::optional<int> got;
        {
            runtime::Runtime rt(1);
            auto result = rt.block_on([&rx, &tx, &sender]() -> awaitable<int> {
                sender.emplace([tx = std::move(tx)]() mutable { (void)tx.send(7); });
                auto value = co_await rx.recv();
                co_return value.value_or(0);
            });
            got = result.value();
        }
        sender->join();
        ASSERT_EQ(got, 7);
    }
}

TEST(WorkerTest, AWorkerThatCannotStartIsAnErrorNotACrash) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as a user of its own under a small process limit";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_many_workers_under_a_small_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
