#pragma once
// Waiting in a test for something another thread or process brings about (a
// log line, a file, a listener), without a fixed sleep:
//
//   EXPECT_TRUE(testkit::wait_for([&] { return logs.contains("accepted"); }));
//   testkit::wait_for([&] { return std::filesystem::exists(path); }, 10s);
//
// The condition is polled every 25 ms; the limit only bounds a test that is
// going to fail anyway, so it is generous.

#include <chrono>
#include <thread>

namespace testkit {

// True once `condition()` holds; false when it still does not after `limit`.
template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace testkit
