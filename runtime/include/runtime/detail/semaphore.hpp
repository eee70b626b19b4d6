#pragma once
// A first-come-first-served semaphore whose waiters are doorbells: the base of
// Notify and Mutex. A permit is handed straight to the longest waiter; one
// given to a waiter that stops waiting before taking it passes on.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/detail/doorbell.hpp"

namespace runtime {
struct SelectContext;
}

namespace runtime::detail {

class FifoSemaphore {
public:
    // `permits` to start with; at most `max_permits` are kept while nobody waits.
    FifoSemaphore(std::size_t permits, std::size_t max_permits) : permits_(permits), max_permits_(max_permits) {}

    // Takes a permit when one is free and nobody waits before us.
    bool try_acquire();
    // Gives a permit to the longest waiter, or keeps it.
    void release();
    std::size_t waiters() const;

    // The select-source side, one entry per waiting doorbell.
    void enqueue(const std::shared_ptr<Doorbell>& bell);
    bool take(const Doorbell* bell);
    void dequeue(const Doorbell* bell);

private:
    struct Entry {
        std::shared_ptr<Doorbell> bell;
        bool granted;
    };
    void release_locked();

    mutable std::mutex mutex_;
    std::size_t permits_;
    std::size_t max_permits_;
    std::deque<Entry> queue_;
};

// The semaphore as a select source (giving std::monostate).
class AcquireSource {
public:
    explicit AcquireSource(FifoSemaphore& semaphore) : semaphore_(semaphore) {}
    std::optional<std::monostate> poll_select(const SelectContext& ctx);
    void watch_select(const SelectContext& ctx);
    void unwatch_select(const SelectContext& ctx);

private:
    FifoSemaphore& semaphore_;
};

}  // namespace runtime::detail
