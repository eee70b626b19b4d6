// The spinning lock's slow path: spin while the holder is likely to let go
// soon, then sleep on the lock word.

#include "runtime/detail/spin_mutex.hpp"

namespace runtime::detail {

namespace {

// About a microsecond or two of polling: longer than the lock is normally
// held, far shorter than a sleep and wake-up in the kernel.
constexpr int spin_rounds = 64;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void SpinMutex::lock_contended() noexcept {
    for (int round = 0; round < spin_rounds; ++round) {
        if (state_.load(std::memory_order_relaxed) == free) {
            int expected = free;
            if (state_.compare_exchange_weak(expected, held, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
        }
        cpu_relax();
    }
    // Marked as having sleepers, so that the holder's unlock wakes one; a
    // thread that takes it this way keeps the mark (a wake-up may be spare).
    while (state_.exchange(held_with_sleepers, std::memory_order_acquire) != free) {
        state_.wait(held_with_sleepers, std::memory_order_relaxed);
    }
}

}  // namespace runtime::detail
