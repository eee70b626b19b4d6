/*
 * Runs an operation under a deadline and turns a timeout into an Elapsed value, while other errors
 * stay exceptions. If arm() succeeds, the operation is awaited directly and finish() then tells
 * whether the deadline expired; otherwise detail::run_until races it against the deadline. Both
 * paths split on void, which has no value to carry out.
 */
#pragma once
// The body of Deadline::run_until (included by time.hpp).

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/time.hpp"

namespace runtime {

template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> Deadline::run_until(Instant deadline,
                                                                      boost::asio::awaitable<T> operation) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto executor = co_await boost::asio::this_coro::executor;
    if (!arm(deadline, state, executor)) {
        // Nothing can cancel this coroutine (spawned detached, say), or the
        // deadline is busy: the operation runs beside a timer of its own.
        if constexpr (std::is_void_v<T>) {
            // Set by mark_done; still false after the wait means the deadline came first.
            bool finished = false;
            co_await detail::run_until(detail::mark_done(finished, std::move(operation)), deadline);
            if (finished) co_return std::expected<void, Elapsed>();
        } else {
            std::optional<T> value;
            co_await detail::run_until(detail::store_into(value, std::move(operation)), deadline);
            if (value) co_return std::move(*value);
        }
        co_return std::unexpected(Elapsed());
    }
    Run run(*this);
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(operation);
        } catch (...) {
            // Kept rather than handled here, so that finish() runs before the error is judged.
            failure = std::current_exception();
        }
        const bool expired = run.finish();
        if (failure && !(expired && detail::is_operation_aborted(failure))) std::rethrow_exception(failure);
        if (failure) co_return std::unexpected(Elapsed());
        co_return std::expected<void, Elapsed>();
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(operation));
        } catch (...) {
            failure = std::current_exception();
        }
        const bool expired = run.finish();
        // An abort becomes Elapsed only if the deadline expired; otherwise it came from elsewhere,
        // such as the caller's cancellation, and is rethrown.
        if (failure && !(expired && detail::is_operation_aborted(failure))) std::rethrow_exception(failure);
        if (failure) co_return std::unexpected(Elapsed());
        // An operation that succeeded keeps its result even when expired is true.
        co_return std::move(*value);
    }
}

}  // namespace runtime
