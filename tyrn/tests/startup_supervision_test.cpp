/*
 * Checks what `supervise` returns when one of the tasks it watches stops, fails or is cancelled.
 * Small coroutines take the place of the real tasks, and a watch channel carries the stop request
 * to them. Each scenario is a `make` callback that spawns the tasks and may also send the stop or
 * drop the sender, all before `supervise` is called. `outcome_of` runs it on a runtime of its own
 * and turns the result into text to compare.
 */
#include "tyrn/startup/supervision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors/error_chain.hpp"
#include "errors/io_error.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace tyrn::startup {
namespace {

using namespace std::chrono_literals;
using incoming_helper::IncomingError;
using servers_pool::pool::PoolActorError;
using servers_pool::pool::PoolActorResult;
using Shutdown = runtime::watch::Receiver<std::monostate>;
using IncomingResult = errors::Result<void, IncomingError>;
using ListenerResult = errors::Result<void, control::ControlsError>;

// The result of `changed()` is ignored, so the task ends normally on a stop request and also when
// the sender is gone. The receiver is taken by value so that the coroutine keeps its own copy.
boost::asio::awaitable<IncomingResult> incoming_until_stop(Shutdown shutdown) {
    co_await shutdown.changed();
    co_return IncomingResult{};
}

// The exception leaves the coroutine uncaught, so whoever joins the task sees it as a panic with
// this text.
boost::asio::awaitable<IncomingResult> incoming_panics() {
    co_await runtime::yield_now();
    throw std::runtime_error("accept loop broke");
}

// An hour is far longer than a test runs, so this task does not end by itself.
boost::asio::awaitable<ListenerResult> listener_forever() {
    co_await runtime::sleep(1h);
    co_return ListenerResult{};
}

// Built from the inside out: the I/O error and the address make a `Binding`, which is wrapped in a
// `ControlError` and then in a `ControlsError`. These are the three levels of the chain that
// `TaskErrorsEndTheProcess` expects.
boost::asio::awaitable<ListenerResult> listener_fails() {
    control::ControlError::Binding binding{errors::IoError::of_kind(errors::IoError::Kind::AddrInUse),
                                           *connection::IpSocketAddress::parse("127.0.0.1:1512")};
    co_return std::unexpected(control::ControlsError(control::ControlError(std::move(binding))));
}

boost::asio::awaitable<void> stats_forever() { co_await runtime::sleep(1h); }

// `linger` is the time between the stop request and the task's end, which lets a test have the
// supervisor wait for it.
boost::asio::awaitable<PoolActorResult> pool_until_stop(Shutdown shutdown, runtime::Duration linger) {
    co_await shutdown.changed();
    co_await runtime::sleep(linger);
    co_return PoolActorResult{};
}

// Takes no receiver and fails at once, so its end is one that no stop asked for.
boost::asio::awaitable<PoolActorResult> pool_reinit_fails() {
    co_return std::unexpected(PoolActorError::cluster_reinit(errors::TextError("error initializing vintrel")));
}

class Supervision : public testing::Test {
protected:
    bool logged(const std::string& text) const { return log_.contains(text); }

    // Runs `supervise` over the tasks that `make` starts; gives the outcome's text or "ok".
    template <typename Make>
    std::string outcome_of(Make make) {
        runtime::Runtime rt(2);
        // Capturing `make` by reference holds because `block_on` does not return before this
        // coroutine is done.
        auto main = [&make]() -> boost::asio::awaitable<std::string> {
            // The sender lives in this coroutine, so the watch stays open while `supervise` runs
            // unless `make` moves the sender away.
            auto [shutdown_tx, shutdown_rx] = runtime::watch::channel<std::monostate>(std::monostate{});
            SupervisedTasks tasks = make(shutdown_tx, shutdown_rx);
            auto outcome = co_await supervise(std::move(tasks), shutdown_rx);
            co_return outcome ? std::string("ok") : errors::chain_text(outcome.error());
        };
        auto joined = rt.block_on(std::move(main));
        rt.shutdown(1s);
        // If the coroutine itself fails, its message is returned, so the comparison fails instead
        // of passing as "ok".
        return joined ? *joined : joined.error().message();
    }

    logging::LogCapture log_{logging::Level::Info};
};

TEST_F(Supervision, NormalStopWaitsForThePoolActor) {
    auto make = [](runtime::watch::Sender<std::monostate>& stop, const Shutdown& rx) {
        // The stop goes out before `supervise` starts. The incoming task then ends at once, while
        // the pool needs 50 ms more.
        auto pool = runtime::spawn(pool_until_stop(rx, 50ms));
        (void)stop.send(std::monostate{});
        return SupervisedTasks{runtime::spawn(incoming_until_stop(rx)), runtime::spawn(listener_forever()),
                               runtime::spawn(stats_forever()), std::move(pool)};
    };
    EXPECT_EQ(outcome_of(make), "ok");
}

TEST_F(Supervision, PoolActorThatStopsOnItsOwnIsAnError) {
    auto make = [](runtime::watch::Sender<std::monostate>&, const Shutdown& rx) {
        return SupervisedTasks{runtime::spawn(incoming_until_stop(rx)), runtime::spawn(listener_forever()),
                               runtime::spawn(stats_forever()), runtime::spawn(pool_reinit_fails())};
    };
    // No stop is sent, so the pool's own error must come out unchanged, with its cause.
    EXPECT_EQ(outcome_of(make), "Unable to reinitialize the cluster\nCaused by:\n  -> error initializing vintrel");
}

TEST_F(Supervision, PoolActorCancelledAfterANormalEndIsLoggedAndAnError) {
    auto make = [](runtime::watch::Sender<std::monostate>& stop, const Shutdown& rx) {
        // Incoming ends right after the stop, but this pool would linger for an hour. The abort
        // after 100 ms therefore meets a supervisor that is waiting for the pool alone.
        auto pool = runtime::spawn(pool_until_stop(rx, 1h));
        // Taken now because `pool` is moved into the returned tasks.
        auto pool_abort = pool.abort_handle();
        auto abort_later = [pool_abort]() -> boost::asio::awaitable<void> {
            co_await runtime::sleep(100ms);
            pool_abort.abort();
        };
        // The lambda itself is handed over, not a coroutine made from it here: the coroutine reads
        // the captured handle after this scope has ended.
        runtime::spawn(std::move(abort_later));
        (void)stop.send(std::monostate{});
        return SupervisedTasks{runtime::spawn(incoming_until_stop(rx)), runtime::spawn(listener_forever()),
                               runtime::spawn(stats_forever()), std::move(pool)};
    };
    EXPECT_EQ(outcome_of(make), "Task cancelled");
    EXPECT_TRUE(logged("[ERROR] [tyrn] Servers pool task spawn failed: Task cancelled"));
}

TEST_F(Supervision, WatchClosedWithoutAStopRequestIsAnError) {
    // What a shutdown task that could not catch Ctrl-C leaves behind.
    auto make = [](runtime::watch::Sender<std::monostate>& stop, const Shutdown& rx) {
        SupervisedTasks tasks{runtime::spawn(incoming_until_stop(rx)), runtime::spawn(listener_forever()),
                              runtime::spawn(stats_forever()), runtime::spawn(pool_until_stop(rx, 0ms))};
        // The local takes the sender and destroys it on return, so the watch closes before
        // `supervise` runs and without a value ever sent. The incoming task still ends normally,
        // which must not pass for a requested stop.
        auto gone = std::move(stop);
        return tasks;
    };
    EXPECT_EQ(outcome_of(make), "Stopped without a shutdown request");
}

TEST_F(Supervision, TaskErrorsEndTheProcess) {
    // No stop is sent in either scenario. The first failing task decides the outcome, and its
    // error is passed on with all its levels.
    auto listener_error = [](runtime::watch::Sender<std::monostate>&, const Shutdown& rx) {
        return SupervisedTasks{runtime::spawn(incoming_until_stop(rx)), runtime::spawn(listener_fails()),
                               runtime::spawn(stats_forever()), runtime::spawn(pool_until_stop(rx, 0ms))};
    };
    EXPECT_EQ(outcome_of(listener_error),
              "Controls error\nCaused by:\n  -> Socket binding to 127.0.0.1:1512 error\n  -> address in use");

    auto panic = [](runtime::watch::Sender<std::monostate>&, const Shutdown& rx) {
        return SupervisedTasks{runtime::spawn(incoming_panics()), runtime::spawn(listener_forever()),
                               runtime::spawn(stats_forever()), runtime::spawn(pool_until_stop(rx, 0ms))};
    };
    EXPECT_EQ(outcome_of(panic), "Task panicked: accept loop broke");
}

}  // namespace
}  // namespace tyrn::startup
