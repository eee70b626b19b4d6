#pragma once
// The asynchronous runtime: `worker_threads` workers, each one event loop
// (an io_context) run by one thread of its own, a pool of threads for
// blocking sections, and the registry of live tasks that shutdown cancels.
//
//   runtime::Runtime rt(workers);
//   auto result = rt.block_on(async_main());   // Result<T, JoinError>
//   rt.shutdown(std::chrono::seconds(15));
//
// Every task runs on one worker at a time, only on its thread. A task
// spawned from a worker stays on that worker; one spawned from any other
// thread, or with `spawn_balanced`, goes to the next worker in turn. Waking a
// task from another worker posts to its worker's loop. A task changes worker
// only in a wait that allows it, where the worker that wakes it runs it from
// there on, or when it goes back to a less crowded worker itself
// (runtime/hand_over.hpp).
//
// Inside a task, make I/O objects with the task's own executor
// (`co_await boost::asio::this_coro::executor`), so that their completions
// run on the task's worker and cancellation reaches them.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/task.hpp"

namespace boost::asio {
class io_context;
}

namespace runtime {

class Runtime {
public:
    // Used by the destructor when shutdown was not called.
    static constexpr std::chrono::seconds default_shutdown_limit{15};

    // Starts the workers at once; `worker_threads` of 0 is taken as 1. Throws
    // std::system_error when a worker thread cannot be started (the workers
    // already started are stopped first).
    explicit Runtime(std::size_t worker_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t worker_threads() const noexcept;

    // The first worker's io_context (for I/O objects made outside any task;
    // inside a task use the task's executor).
    boost::asio::io_context& io_context() noexcept;

    // Runs `main` as a task on the runtime and blocks the calling thread (never
    // a worker) until it ends. Inside, `current()` is this runtime.
    template <typename T>
    errors::Result<T, JoinError> block_on(boost::asio::awaitable<T> main);
    template <typename F>
    requires std::invocable<F&>
    auto block_on(F make_main);

    // Cancels every task at its next suspension point and stops the workers;
    // blocking sections get at most what remains of `limit`, after which their
    // threads are left to finish on their own. Idempotent; call it from
    // outside the workers. Tasks spawned afterwards are cancelled at once.
    void shutdown(std::chrono::nanoseconds limit);

    // The runtime of the calling worker thread, or of the thread inside
    // block_on; null elsewhere.
    static Runtime* current() noexcept;
    // The index of the calling thread's worker (0 to worker_threads - 1), or
    // nullopt when the caller is not a worker thread.
    static std::optional<std::size_t> current_worker_index() noexcept;

    struct Impl;
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// Makes `runtime` current on this thread for the scope's life.
class CurrentRuntimeScope {
public:
    explicit CurrentRuntimeScope(Runtime* runtime) noexcept;
    ~CurrentRuntimeScope();
    CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
    CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

private:
    Runtime* previous_;
};
}  // namespace detail

template <typename T>
errors::Result<T, JoinError> Runtime::block_on(boost::asio::awaitable<T> main) {
    detail::CurrentRuntimeScope scope(this);
    auto handle = runtime::spawn(*this, std::move(main));
    return handle.blocking_join();
}

template <typename F>
requires std::invocable<F&>
auto Runtime::block_on(F make_main) {
    detail::CurrentRuntimeScope scope(this);
    auto handle = runtime::spawn(*this, std::move(make_main));
    return handle.blocking_join();
}

}  // namespace runtime
