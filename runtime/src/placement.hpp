#pragma once
// Where a packed task goes: the rule over the counts of packed tasks that
// each worker holds, apart from the runtime so that it can be checked alone.

#include <cstddef>
#include <span>

namespace runtime::detail {

// The index of the worker a new packed task goes to, given how many packed
// tasks each worker holds (`held`, by worker index, not empty): the first
// worker holding fewer than `share`; once every worker holds that many, the
// first of those holding fewest. A light load stays on the first workers, so
// that each of them wakes for several tasks' events at once instead of every
// worker waking for one; a heavy one spreads evenly over all of them.
inline std::size_t packed_choice(std::span<const std::size_t> held, std::size_t share) noexcept {
    std::size_t fewest = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i] < share) {
            return i;
        }
        if (held[i] < held[fewest]) {
            fewest = i;
        }
    }
    return fewest;
}

}  // namespace runtime::detail
