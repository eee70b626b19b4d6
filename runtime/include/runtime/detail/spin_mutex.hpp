#pragma once
// The lock of the runtime's channels and task states. It is held for a few
// instructions at a time, but taken by tasks of many workers at once: a plain
// futex mutex puts a worker that finds it held to sleep in the kernel (and
// its unlock into a wake-up call), where waiting a moment would have done.
// This one spins a short while first and sleeps only when the holder takes
// longer. A Lockable: use it with std::lock_guard and std::unique_lock.

#include <atomic>

namespace runtime::detail {

class SpinMutex {
public:
    void lock() noexcept {
        int expected = free;
        if (!state_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed)) {
            lock_contended();
        }
    }
    bool try_lock() noexcept {
        int expected = free;
        return state_.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state_.exchange(free, std::memory_order_release) == held_with_sleepers) {
            state_.notify_one();
        }
    }

private:
    void lock_contended() noexcept;

    static constexpr int free = 0;
    static constexpr int held = 1;
    static constexpr int held_with_sleepers = 2;
    std::atomic<int> state_{free};
};

}  // namespace runtime::detail
