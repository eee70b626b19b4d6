#pragma once
// A first-come-first-served semaphore whose waiters are doorbells: the base of
// Notify and Mutex. A permit is handed straight to the longest waiter; one
// given to a waiter that stops waiting before taking it passes on. Every
// operation takes constant time: the waiters are linked in order, and each
// select finds its own place through its doorbell.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/detail/doorbell.hpp"
#include "runtime/detail/spin_mutex.hpp"

namespace runtime {
struct SelectContext;
}

namespace runtime::detail {

class FifoSemaphore {
public:
    // `permits` to start with; at most `max_permits` are kept while nobody waits.
    FifoSemaphore(std::size_t permits, std::size_t max_permits) : permits_(permits), max_permits_(max_permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // Takes a permit when one is free and nobody waits before us.
    bool try_acquire();
    // Gives a permit to the longest waiter, or keeps it.
    void release();
    std::size_t waiters() const;

    // The select-source side, one place in the queue per waiting doorbell
    // (`bell` may be null before the select armed anything: a plain try).
    void enqueue(const std::shared_ptr<Doorbell>& bell);
    bool take(Doorbell* bell);
    void dequeue(Doorbell* bell);

private:
    struct Waiter : BellAttachment {
        std::shared_ptr<Doorbell> bell;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
        bool granted = false;  // off the queue, holding a permit
    };
    void push_back(Waiter& waiter);
    void unlink(Waiter& waiter);
    void release_locked(Wakeups& wake);

    mutable SpinMutex mutex_;
    std::size_t permits_;
    std::size_t max_permits_;
    Waiter* first_ = nullptr;  // the waiters without a permit, in order
    Waiter* last_ = nullptr;
    std::size_t waiting_ = 0;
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
