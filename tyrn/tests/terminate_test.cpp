/*
 * Drives `shutdown_signal_task`, which waits for a termination message or SIGINT and then
 * publishes on the shutdown watch. The tests look at the watch through `signalled_within`, whose
 * time limit lets them note that nothing came too early as well as that the signal came. Each step
 * appends a word to one string, and the whole sequence is compared once the runtime has returned
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tyrn/terminate.hpp"

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using tyrn::control::ShutdownReceiver;

class TerminateTest : public ::testing::Test {
protected:
    bool logged(const std::string& text) const { return log_.contains(text); }

    // Trace lets the DEBUG line about dropped senders through, which one test waits for.
    logging::LogCapture log_{logging::Level::Trace};
    // Declared after `log_` and so destroyed before it: the capture still exists while the runtime
    // winds down.
    runtime::Runtime rt_{2};
};

// Whether the watch publishes within `limit`.
awaitable<bool> signalled_within(ShutdownReceiver& receiver, runtime::Duration limit) {
    // Index 0 means that the receiver finished before the sleep. The `has_value` check keeps a
    // failed wait from counting as a signal.
    auto outcome = co_await runtime::select(receiver, runtime::Sleep(limit));
    co_return outcome.index() == 0 && std::get<0>(outcome).has_value();
}

TEST_F(TerminateTest, ATerminationMessageSignalsAndThenClosesTheWatch) {
    auto result = rt_.block_on([]() -> awaitable<std::string> {
        auto [shutdown_tx, shutdown_rx] = tyrn::control::shutdown_watch();
        auto [termination_tx, termination_rx] = tyrn::control::termination_channel();
        auto task = runtime::spawn(
            tyrn::control::shutdown_signal_task(std::move(termination_rx), std::move(shutdown_tx)));

        std::string outcome;
        // Without a message the watch must stay silent, so the later signal can only come from the
        // message.
        outcome += (co_await signalled_within(shutdown_rx, 100ms)) ? "early;" : "waiting;";
        tyrn::control::send_termination(termination_tx);
        outcome += (co_await signalled_within(shutdown_rx, 10s)) ? "signalled;" : "not signalled;";
        auto ended = co_await task.join();
        outcome += ended ? "ended;" : "failed;";
        // The joined task has taken its sender with it, so this wait finds the watch closed
        // instead of a second change.
        auto again = co_await shutdown_rx.changed();
        outcome += again ? "changed again" : "closed";
        // Too late: the task is gone.
        termination_tx.send_termination();
        co_return outcome;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "waiting;signalled;ended;closed");
    EXPECT_TRUE(logged("[INFO] [tyrn::control::terminate] Received a termination signal"));
    EXPECT_TRUE(logged(
        "[WARN] [tyrn::control::terminate] Unable to send termination signal: send failed because receiver is gone"));
}

TEST_F(TerminateTest, WithEverySenderGoneOnlySigintStops) {
    // The handler stays for the process's life: a SIGINT that beats the
    // task's own stream is caught rather than ending the test.
    auto guard = runtime::SignalStream::listen(SIGINT);
    ASSERT_TRUE(guard.has_value());

    auto result = rt_.block_on([this]() -> awaitable<std::string> {
        auto [shutdown_tx, shutdown_rx] = tyrn::control::shutdown_watch();
        std::string outcome;
        {
            // The only sender goes out of scope at the closing brace. The task's handle goes too,
            // yet the task runs on.
            auto [termination_tx, termination_rx] = tyrn::control::termination_channel();
            auto task = runtime::spawn(
                tyrn::control::shutdown_signal_task(std::move(termination_rx), std::move(shutdown_tx)));
        }
        // At most 200 polls of 10 ms, about 2 s, for the task to notice.
        for (int k = 0; k < 200 && !logged("Termination sender dropped"); ++k) {
            co_await runtime::sleep(10ms);
        }
        outcome += logged("[DEBUG] [tyrn::control::terminate] Termination sender dropped") ? "dropped;" : "no line;";
        // Losing the senders must not count as a request to stop.
        outcome += (co_await signalled_within(shutdown_rx, 100ms)) ? "signalled early;" : "waiting;";
        bool signalled = false;
        // SIGINT is raised anew in each round because one that comes before the task listens would
        // not reach it. The limit is 200 rounds of 20 ms, about 4 s.
        for (int k = 0; k < 200 && !signalled; ++k) {
            std::raise(SIGINT);
            signalled = co_await signalled_within(shutdown_rx, 20ms);
        }
        outcome += signalled ? "signalled" : "not signalled";
        co_return outcome;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "dropped;waiting;signalled");
}

}  // namespace
