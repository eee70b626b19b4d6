#pragma once
// The back-off between a thread's attempts to open its collector
// connection: attempts may be made 0 s, 10 s, 20 s, ... after the previous
// one, then every 300 s. A step function of the clock reading; no I/O.
//
//   if (auto attempt = backoff.begin_attempt(now)) { ... open ...; if (ok) backoff.succeeded(); }

#include <chrono>
#include <cstdint>
#include <optional>

namespace metrics_collector {

class SenderBackoff {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds step{10};
    static constexpr std::chrono::seconds longest{300};

    explicit SenderBackoff(Clock::time_point created) noexcept : last_attempt_(created) {}

    // The number of the attempt that may be made now, or nullopt while the
    // delay since the last attempt is not over. An attempt lengthens the delay
    // by a step (up to the longest) and counts itself.
    std::optional<std::uint64_t> begin_attempt(Clock::time_point now) noexcept;

    // Whether begin_attempt(now) would allow an attempt; counts nothing.
    bool may_attempt(Clock::time_point now) const noexcept;

    // An attempt opened the connection: the next may be made at once. The
    // attempt counter goes on.
    void succeeded() noexcept { delay_ = Clock::duration::zero(); }

    // Counter back to 1, no delay, last attempt now.
    void reset(Clock::time_point now) noexcept;

    Clock::duration delay() const noexcept { return delay_; }
    std::uint64_t next_attempt() const noexcept { return attempt_; }

private:
    std::uint64_t attempt_ = 1;
    Clock::duration delay_ = Clock::duration::zero();
    Clock::time_point last_attempt_;
};

}  // namespace metrics_collector
