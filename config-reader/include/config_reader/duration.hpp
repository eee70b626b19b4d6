#pragma once
// Durations as configured: whole seconds and nanoseconds below one second,
// written as texts such as "5 sec" or "1 min 30 sec".

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config_reader {

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    }

    constexpr bool is_zero() const { return seconds == 0 && nanos == 0; }
    // Saturates at the largest value of the type.
    std::chrono::nanoseconds to_nanoseconds() const;

    auto operator<=>(const Duration&) const = default;
};

// "90s", "1 min 30 sec", "1M" (a month), "2days", "1 year". Units are
// case-sensitive; parts add up. "0" alone is zero; empty, other unit-less,
// fractional, unknown-unit or overflowing texts fail.
std::optional<Duration> parse_duration(std::string_view text);

// "1m 30s" style, for messages and tests.
std::string format_duration(Duration duration);

}  // namespace config_reader
