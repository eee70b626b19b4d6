#pragma once
// A notification that wakes one waiter at a time, in the order of waiting,
// and keeps at most one wake-up for the next waiter when nobody waits.
// A wake-up given to a waiter that stops waiting before it runs passes on.
//
//   notify.notify_one();
//   co_await notify.notified();
//
// A Notify is a select source (giving std::monostate); one entry in the
// queue per waiting select.

#include <cstddef>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/semaphore.hpp"
#include "runtime/select.hpp"

namespace runtime {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Thread-safe; wakes the longest waiter or keeps one wake-up.
    void notify_one() { semaphore_.release(); }

    boost::asio::awaitable<void> notified();

    // How many are waiting now (for diagnostics and tests).
    std::size_t waiter_count() const { return semaphore_.waiters(); }

    std::optional<std::monostate> poll_select(const SelectContext& ctx) {
        return detail::AcquireSource(semaphore_).poll_select(ctx);
    }
    void watch_select(const SelectContext& ctx) { detail::AcquireSource(semaphore_).watch_select(ctx); }
    void unwatch_select(const SelectContext& ctx) { detail::AcquireSource(semaphore_).unwatch_select(ctx); }

private:
    detail::FifoSemaphore semaphore_{0, 1};
};

}  // namespace runtime
