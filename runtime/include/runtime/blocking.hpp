#pragma once
// Blocking sections: work that would stall a worker (file reads,
// getaddrinfo) runs on the runtime's pool of blocking threads.
//
//   auto read = [path] { return read_file(path); };
//   auto text = co_await runtime::spawn_blocking(std::move(read));
//   // errors::Result<std::string, JoinError>
//
// Name the callable first: g++ 12 destroys a lambda (or any aggregate)
// temporary that sits inside a co_await expression twice.
//
// Cancelling the awaiting task abandons the result; the work itself runs on.
// An exception thrown by the work gives "panicked"; work refused because the
// runtime is shutting down gives "cancelled". At shutdown, blocking work gets
// at most the time limit; the process then goes on without it.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {
// Queues `job` on the current runtime's blocking pool; false when refused.
bool submit_blocking(std::move_only_function<void()> job);
std::optional<std::string> current_exception_message();

template <typename R, typename F>
class BlockingJob {
public:
    BlockingJob(std::shared_ptr<TaskState<R>> state, F work) : state_(std::move(state)), work_(std::move(work)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    BlockingJob& operator=(BlockingJob&&) noexcept = default;
    ~BlockingJob() {
        if (state_) state_->complete_error(JoinError::cancelled());  // never ran
    }

    void operator()() {
        auto state = std::move(state_);
        try {
            if constexpr (std::is_void_v<R>) {
                work_();
                state->complete({});
            } else {
                state->complete(work_());
            }
        } catch (...) {
            state->complete_error(JoinError::panicked(current_exception_message()));
        }
    }

private:
    std::shared_ptr<TaskState<R>> state_;
    F work_;
};
}  // namespace detail

template <typename F>
requires std::invocable<F&> boost::asio::awaitable<errors::Result<std::invoke_result_t<F&>, JoinError>> spawn_blocking(
    F work) {
    using R = std::invoke_result_t<F&>;
    auto state = detail::make_recycled<detail::TaskState<R>>();
    detail::submit_blocking(detail::BlockingJob<R, F>(state, std::move(work)));
    JoinHandle<R> handle(std::move(state));
    co_return co_await handle.join();
}

}  // namespace runtime
