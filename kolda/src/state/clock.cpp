// Clock readings: deadlines and their text in log lines.
#include "kolda/state/clock.hpp"

#include <fmt/format.h>

namespace kolda::state {

namespace {

constexpr std::uint32_t nanos_per_second = 1'000'000'000;

}  // namespace

// Whole seconds carried out of the nanosecond sum keep the result's nanos below one second: 1 s
// 700'000'000 ns plus 2 s 600'000'000 ns sums to 1'300'000'000 ns, carries 1 and gives 4 s
// 300'000'000 ns.
ClockReading ClockReading::plus(config_reader::Duration duration) const {
    std::uint64_t nanos_sum = std::uint64_t{nanos} + duration.nanos;
    const auto carry = static_cast<std::int64_t>(nanos_sum / nanos_per_second);
    return ClockReading{seconds + static_cast<std::int64_t>(duration.seconds) + carry,
                        static_cast<std::uint32_t>(nanos_sum % nanos_per_second)};
}

std::string display_clock_reading(ClockReading reading, std::optional<unsigned> precision) {
    // Without a precision the nanoseconds are cut off, not rounded.
    if (!precision) {
        return fmt::format("{}", reading.seconds);
    }
    // Exact decimal digits of seconds.nanos, rounded half up at the precision.
    const unsigned digits = *precision;
    // Nine digits show nanos in full, so further digits are plain zeros and no rounding happens.
    if (digits >= 9) {
        return fmt::format("{}.{:09}{}", reading.seconds, reading.nanos, std::string(digits - 9, '0'));
    }
    std::uint64_t scale = 1;
    for (unsigned i = digits; i < 9; ++i) {
        scale *= 10;
    }
    std::uint64_t fraction = (std::uint64_t{reading.nanos} + scale / 2) / scale;
    std::int64_t seconds = reading.seconds;
    std::uint64_t limit = 1;
    for (unsigned i = 0; i < digits; ++i) {
        limit *= 10;
    }
    // Rounding can reach the next second: nanos 999'600'000 at 3 digits gives fraction 1000, which
    // becomes 0 with one second added.
    if (fraction >= limit) {
        fraction -= limit;
        seconds += 1;
    }
    if (digits == 0) {
        return fmt::format("{}", seconds);
    }
    return fmt::format("{}.{:0{}}", seconds, fraction, digits);
}

}  // namespace kolda::state
