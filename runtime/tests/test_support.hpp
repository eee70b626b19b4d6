#pragma once
// Helpers shared by the runtime's tests.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "runtime/time.hpp"

namespace runtime_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Waits until `condition` holds, looking every millisecond; false after a
// limit generous enough never to be reached by a working runtime.
inline awaitable<bool> eventually(std::function<bool()> condition, runtime::Duration limit = std::chrono::seconds(30)) {
    const auto give_up = runtime::Clock::now() + limit;
    while (!condition()) {
        if (runtime::Clock::now() > give_up) {
            co_return false;
        }
        co_await runtime::sleep(std::chrono::milliseconds(1));
    }
    co_return true;
}

}  // namespace runtime_test
