/*
 * Waits for the process's long-running tasks and decides with which result it ends. The first task
 * to finish sets the course: if it failed, its error is returned at once. If it ended cleanly, the
 * servers pool is waited for as well, as the process is not done before the pool is. A clean end
 * then counts as success only if a stop was requested.
 */
#include "tyrn/startup/supervision.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "tyrn/startup/startup_error.hpp"

namespace tyrn::startup {

namespace {

constexpr const char* log_target = "tyrn";
// Upper bound on the extra wait for the incoming task at the end of supervise.
constexpr std::chrono::seconds incoming_stop_limit{2};

using Outcome = errors::Result<void, errors::BoxedError>;
using Failed = std::unexpected<errors::BoxedError>;

// A task's own result: nothing to report, or the error that ends the process.
template <typename E>
std::optional<errors::BoxedError> failure_of(errors::Result<errors::Result<void, E>, runtime::JoinError> joined) {
    // The outer error means the task did not complete, the inner one is its own result; either
    // ends the process, so both are boxed alike.
    if (!joined) {
        return errors::BoxedError(std::move(joined.error()));
    }
    if (!*joined) {
        return errors::BoxedError(std::move(joined->error()));
    }
    return std::nullopt;
}

// For tasks that return nothing: the join is then the only thing that can fail.
std::optional<errors::BoxedError> failure_of(errors::Result<void, runtime::JoinError> joined) {
    if (!joined) {
        return errors::BoxedError(std::move(joined.error()));
    }
    return std::nullopt;
}

boost::asio::awaitable<Outcome> wait_for_pool(runtime::JoinHandle<servers_pool::pool::PoolActorResult>& pool) {
    auto joined = co_await pool.join();
    if (!joined) {
        TYRN_LOG_ERROR(log_target, "Servers pool task spawn failed: {}", joined.error());
        co_return Failed(std::move(joined.error()));
    }
    if (!*joined) {
        TYRN_LOG_ERROR(log_target, "Servers pool stopped: {}", errors::ErrorChain{joined->error()});
        co_return Failed(std::move(joined->error()));
    }
    co_return Outcome{};
}

}  // namespace

boost::asio::awaitable<Outcome> supervise(SupervisedTasks tasks,
                                          runtime::watch::Receiver<std::monostate> stop_requested) {
    // The order of the arguments fixes the indexes used below: 0 incoming, 1 control listener, 2
    // stats, 3 pool.
    auto first = co_await runtime::select(tasks.incoming, tasks.control_listener, tasks.stats, tasks.pool);
    std::optional<errors::BoxedError> failure;
    bool pool_ended = false;
    switch (first.index()) {
        case 0: failure = failure_of(std::move(std::get<0>(first))); break;
        case 1: failure = failure_of(std::move(std::get<1>(first))); break;
        case 2: failure = failure_of(std::move(std::get<2>(first))); break;
        default:
            failure = failure_of(std::move(std::get<3>(first)));
            // The select has already taken the pool's result, so its handle must not be joined
            // again.
            pool_ended = true;
            break;
    }
    if (failure) {
        co_return Failed(std::move(*failure));
    }
    // Reached when another task ended without an error, for example stats: supervision then lasts
    // as long as the pool does.
    if (!pool_ended) {
        auto pool = co_await wait_for_pool(tasks.pool);
        if (!pool) {
            co_return pool;
        }
    }
    // A pool that ends cleanly without a changed watch was not told to stop, and that is reported
    // as an error.
    if (!stop_requested.borrow().has_changed()) {
        co_return Failed(StartupError::plain(StartupError::Kind::ShutdownUnrequested));
    }
    // With index 0 the incoming task has already ended and given up its result, so there is
    // nothing left to wait for.
    if (first.index() != 0) {
        // The incoming task stops on the same signal: it gets a moment to
        // close its listener and log its stop before the runtime goes.
        (void)co_await runtime::select(tasks.incoming, runtime::Sleep(incoming_stop_limit));
    }
    co_return Outcome{};
}

}  // namespace tyrn::startup
