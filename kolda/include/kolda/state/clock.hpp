#pragma once
// The consensus node's clock readings: wall-clock time since the UNIX epoch
// as whole seconds and nanoseconds, and their text in log lines.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "config_reader/duration.hpp"

namespace kolda::state {

struct ClockReading {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    // The reading plus a duration; nanoseconds carry into the seconds.
    ClockReading plus(config_reader::Duration duration) const;

    friend auto operator<=>(const ClockReading&, const ClockReading&) = default;
};

// Without a precision the whole seconds ("1700000000"); with one, the
// seconds and the fraction with that many digits ("1700000000.250").
std::string display_clock_reading(ClockReading reading, std::optional<unsigned> precision = std::nullopt);

}  // namespace kolda::state
