#pragma once
// The used-permit counter of one window.

#include <atomic>
#include <cstdint>

namespace async_rate_limit::detail {

// Raises the count and keeps the permit when it was below `allowance`;
// otherwise takes the attempt back.
bool try_take_permit(std::atomic<std::uint64_t>& used, std::uint64_t allowance) noexcept;

// Takes a refused attempt back. A tick may have reset the count to 0 since
// the attempt raised it; the count then stays at 0 instead of wrapping round
// to 2^64 - 1, which would refuse the rest of the new window.
void undo_refused_attempt(std::atomic<std::uint64_t>& used) noexcept;

}  // namespace async_rate_limit::detail
