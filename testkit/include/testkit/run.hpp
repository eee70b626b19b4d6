#pragma once
// Runs a test's coroutine on an io_context: the coroutine and every other
// piece of work of the context (a fake server, say) to the end, within a
// time limit, then gives the coroutine's result. An exception escaping the
// coroutine is rethrown; not finishing in time throws, failing the test.

#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace testkit {

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    std::exception_ptr failure;
    bool done = false;
    // Through a void coroutine: co_spawn wants results it can default-construct.
    boost::asio::co_spawn(
        io,
        [&result, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace(0);
            } else {
                result.emplace(co_await std::move(task));
            }
        },
        [&failure, &done](std::exception_ptr error) {
            failure = error;
            done = true;
        });
    io.restart();
    io.run_for(limit);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!done) {
        throw std::runtime_error("the test's coroutine did not finish in time");
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// The same for a callable that makes the coroutine; it lives until the end.
template <typename F>
requires std::invocable<F&>
auto run(boost::asio::io_context& io, F make_task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return run(io, make_task(), limit);
}

}  // namespace testkit
