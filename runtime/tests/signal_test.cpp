/*
 * Raises real signals in the test process and checks what the streams from `SignalStream::listen`
 * report. SIGUSR1 ends a process by default, so each test listens before it raises. A lost signal
 * shows up as a `recv` that never returns, not as a failed expectation.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;

TEST(SignalTest, RepeatedSignalsCoalesce) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto stream = runtime::SignalStream::listen(SIGUSR1);
        EXPECT_TRUE(stream);
        std::raise(SIGUSR1);
        std::raise(SIGUSR1);
        std::raise(SIGUSR1);
        // Ample time for all three to reach the stream before it looks.
        co_await runtime::sleep(std::chrono::milliseconds(500));
        co_await stream->recv();
        // The `recv` above took the one pending notice that three raises left. Index 1 is the
        // sleep, so it wins only if no second notice arrives within 50 ms.
        auto next = co_await runtime::select(*stream, runtime::Sleep(std::chrono::milliseconds(50)));
        co_return next.index() == 1;
    });
    EXPECT_TRUE(result.value());
}

TEST(SignalTest, HandlerStaysInstalledAfterTheStreamGoes) {
    {
        runtime::Runtime rt(1);
        auto result = rt.block_on([]() -> awaitable<bool> {
            auto stream = runtime::SignalStream::listen(SIGUSR1);
            std::raise(SIGUSR1);
            co_await stream->recv();
            co_return true;
        });
        EXPECT_TRUE(result.value());
    }
    // No stream and no runtime: the default action (ending the process) must
    // not come back.
    std::raise(SIGUSR1);
    // Getting here is the check, since the default action would have killed the process at the
    // raise.
    SUCCEED();
}

TEST(SignalTest, EachStreamSeesTheSignal) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto first = runtime::SignalStream::listen(SIGUSR1);
        auto second = runtime::SignalStream::listen(SIGUSR1);
        std::raise(SIGUSR1);
        co_await first->recv();
        // The same single raise must still be held for this stream after `first` has consumed its
        // own notice.
        co_await second->recv();
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(SignalTest, AnInvalidSignalIsAnError) {
    auto stream = runtime::SignalStream::listen(-5);
    // The failure comes back as an empty result, with no runtime running.
    EXPECT_FALSE(stream);
}

}  // namespace
