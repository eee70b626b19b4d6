#include "runtime/detail/spin_mutex.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using runtime::detail::SpinMutex;

// Threads that take the lock at once, some of them while a holder keeps it
// long enough for them to give up spinning and sleep: every increment counts
// and every sleeper is woken.
TEST(SpinMutexTest, ExcludesAndWakesItsSleepers) {
    struct Case {
        int threads;
        int rounds;
        std::chrono::microseconds hold;  // how long each holder keeps it
    };
    const Case cases[] = {
        {8, 20'000, std::chrono::microseconds(0)},
        {6, 50, std::chrono::microseconds(500)},
    };
    for (const Case& c : cases) {
        SpinMutex mutex;
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < c.rounds; ++i) {
                    std::lock_guard lock(mutex);
                    const long seen = counter;
                    if (c.hold.count() > 0) {
                        std::this_thread::sleep_for(c.hold);
                    }
                    counter = seen + 1;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(counter, static_cast<long>(c.threads) * c.rounds) << c.threads << " threads";
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
    }
}

}  // namespace
