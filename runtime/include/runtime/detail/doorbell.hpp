#pragma once
// The one thing a waiting task suspends on. A primitive rings the doorbells
// of its watchers whenever its state changes, and the waiter polls again.
// Values are only ever taken by that poll, on the waiter's own worker, so a
// wait that is cancelled has taken nothing. Primitives ring after releasing
// their own lock (see Wakeups), so that the woken task never finds it held.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/spin_mutex.hpp"

namespace runtime::detail {

// Blocks for the runtime's small shared objects (doorbells, task states),
// kept per thread in a few size classes: a freed block is reused by the next
// object of its class made on the freeing thread. Unlike asio's own recycling
// this works outside asio's handlers too (a join handle dropped by a thread
// outside the runtime). Larger sizes, and threads that are exiting, use the heap.
void* cached_allocate(std::size_t size);
void cached_deallocate(void* block, std::size_t size) noexcept;

template <typename T>
struct CachedAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    using value_type = T;
    CachedAllocator() = default;
    template <typename U>
    CachedAllocator(const CachedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(cached_allocate(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept { cached_deallocate(block, n * sizeof(T)); }
    friend bool operator==(const CachedAllocator&, const CachedAllocator&) noexcept { return true; }
};

template <typename T, typename... Args>
std::shared_ptr<T> make_recycled(Args&&... args) {
    return std::allocate_shared<T>(CachedAllocator<T>(), std::forward<Args>(args)...);
}

// A record that a source keeps for one select on that select's bell (a
// semaphore's place in its queue, say); touched by the selecting task only.
struct BellAttachment {
    const void* owner = nullptr;
    BellAttachment* next_on_bell = nullptr;
};

class TaskCore;

class Doorbell : public std::enable_shared_from_this<Doorbell> {
public:
    // The sources' records for the select this bell serves.
    void attach(BellAttachment* record) noexcept {
        record->next_on_bell = attachments_;
        attachments_ = record;
    }
    // The record `owner` attached, or null.
    BellAttachment* find(const void* owner) const noexcept {
        for (BellAttachment* record = attachments_; record != nullptr; record = record->next_on_bell) {
            if (record->owner == owner) return record;
        }
        return nullptr;
    }
    void detach(BellAttachment* record) noexcept {
        for (BellAttachment** link = &attachments_; *link != nullptr; link = &(*link)->next_on_bell) {
            if (*link == record) {
                *link = record->next_on_bell;
                return;
            }
        }
    }

    // Thread-safe: wakes the parked waiter, or makes its next wait return at once.
    void ring();

    // Forgets earlier rings; the waiter calls it before it polls.
    void reset();

    // The task parked on this bell, which a ring inside a WakeHere takes
    // over to the ringing worker (runtime/hand_over.hpp); null: none.
    void allow_move(std::shared_ptr<TaskCore> task);

    // Completes when the bell has rung since the last reset. Honours the
    // coroutine's cancellation (throws operation_aborted, like asio waits).
    boost::asio::awaitable<void> wait();

    // The same for a thread outside the runtime.
    void wait_blocking();

private:
    void cancel_wait();

    // Held for a few instructions: the spinning lock, not a futex mutex.
    SpinMutex mutex_;
    // Written under mutex_; atomic so that a thread outside the runtime can
    // sleep on it (wait_blocking), woken only when one does.
    std::atomic<bool> rung_ = false;
    bool blocking_waiter_ = false;
    // Set while a coroutine is parked: resumes it (true: as cancelled), on
    // the calling worker when `mover` (its task) may be taken over.
    std::move_only_function<void(bool cancelled, TaskCore* mover)> parked_;
    std::shared_ptr<TaskCore> movable_;
    BellAttachment* attachments_ = nullptr;
};

// Doorbells to ring once a primitive's lock is released. Collect them while
// the lock is held and let this ring them when it goes out of scope: declare
// it before the lock guard, so that it outlives the lock.
//
//   detail::Wakeups wake;
//   std::lock_guard lock(mutex);
//   ... change the state ...; watchers.collect(wake);
class Wakeups {
public:
    Wakeups() = default;
    ~Wakeups() { ring(); }
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;

    void add(const std::shared_ptr<Doorbell>& bell);
    // The same for a bell its holder no longer needs: no count to touch,
    // which matters when the bell's owner runs on another core.
    void add(std::shared_ptr<Doorbell>&& bell);
    // Rings what was collected so far, and forgets it.
    void ring();

private:
    static constexpr std::size_t inline_count = 4;
    std::array<std::shared_ptr<Doorbell>, inline_count> inline_;
    std::size_t count_ = 0;
    std::vector<std::shared_ptr<Doorbell>> more_;
};

// The doorbells watching one primitive; guarded by the primitive's own lock.
class WakerList {
public:
    void add(std::shared_ptr<Doorbell> bell) {
        if (!first_) {
            first_ = std::move(bell);
        } else {
            more_.push_back(std::move(bell));
        }
    }
    void remove(const Doorbell* bell) noexcept;
    // Hands every bell to `wake`, to be rung after the lock is released.
    void collect(Wakeups& wake) const;
    // The same, emptying the list: for a change that no watcher can see
    // undone (a one-shot's sender is gone for good), after which the list
    // would never ring again.
    void take_all(Wakeups& wake);
    // Rings at once (only where no lock is held).
    void ring_all() const;
    bool empty() const noexcept { return !first_ && more_.empty(); }

private:
    // Most primitives have one watcher at a time (a one-shot's receiver, a
    // channel's receiver): it is kept without an allocation.
    std::shared_ptr<Doorbell> first_;
    std::vector<std::shared_ptr<Doorbell>> more_;
};

// The cooperative budget of the calling worker thread. Tasks on one worker
// share its thread, and a select that finds a source ready returns without
// suspending: a task whose sources are always ready (an ended channel, say)
// would starve the others. Every select spends one unit; when the budget is
// spent the select first lets the other tasks of the worker run. Suspending
// refills it.
bool spend_budget() noexcept;  // true: yield before polling
void refill_budget() noexcept;
boost::asio::awaitable<void> yield_to_worker();

}  // namespace runtime::detail
