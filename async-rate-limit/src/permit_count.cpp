/*
 * Counts permits without a lock: the value before the increment decides, so with an allowance of
 * 2, old counts 0 and 1 pass.
 */
#include "async_rate_limit/detail/permit_count.hpp"

namespace async_rate_limit::detail {

bool try_take_permit(std::atomic<std::uint64_t>& used, std::uint64_t allowance) noexcept {
    if (used.fetch_add(1, std::memory_order_acq_rel) < allowance) {
        return true;
    }
    undo_refused_attempt(used);
    return false;
}

void undo_refused_attempt(std::atomic<std::uint64_t>& used) noexcept {
    std::uint64_t current = used.load(std::memory_order_acquire);
    // A failed exchange reloads `current`, so zero is checked afresh.
    while (current != 0 && !used.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
    }
}

}  // namespace async_rate_limit::detail
