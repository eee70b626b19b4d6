// The collector connection's back-off gate.
#include "metrics_collector/sender_backoff.hpp"

#include <algorithm>
#include <limits>

namespace metrics_collector {

bool SenderBackoff::may_attempt(Clock::time_point now) const noexcept {
    // A reading before the last attempt counts as no time passed, so it is allowed only when the
    // delay is zero.
    const Clock::duration elapsed = now > last_attempt_ ? now - last_attempt_ : Clock::duration::zero();
    return elapsed >= delay_;
}

std::optional<std::uint64_t> SenderBackoff::begin_attempt(Clock::time_point now) noexcept {
    if (!may_attempt(now)) {
        return std::nullopt;
    }
    // Lengthened before the outcome is known; succeeded() clears it again. Repeated failures give
    // 10 s, 20 s and so on up to 300 s.
    delay_ = std::min<Clock::duration>(delay_ + step, longest);
    last_attempt_ = now;
    const std::uint64_t attempt = attempt_;
    if (attempt_ != std::numeric_limits<std::uint64_t>::max()) {
        ++attempt_;
    }
    return attempt;
}

void SenderBackoff::reset(Clock::time_point now) noexcept {
    attempt_ = 1;
    delay_ = Clock::duration::zero();
    last_attempt_ = now;
}

}  // namespace metrics_collector
