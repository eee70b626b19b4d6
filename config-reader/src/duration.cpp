/*
 * Converts between duration text such as "1h 30m" and a pair of whole seconds and leftover
 * nanoseconds. Parsing walks the text once, adds each number times its unit into 128-bit totals
 * and carries full seconds out of the nanoseconds at the end. Formatting splits the pair again,
 * largest unit first, using only unit words the parser knows. Text that can't be read, or a total
 * beyond 64-bit seconds, gives an empty optional rather than a partial result.
 */
#include "config_reader/duration.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace config_reader {

namespace {

constexpr std::uint64_t nanos_per_second = 1'000'000'000;

// One of `seconds` and `nanos` is always 0, so a unit adds to just one of the parser's two totals.
struct Unit {
    std::string_view word;
    std::uint64_t seconds;
    std::uint64_t nanos;
};

constexpr std::array units{
    Unit{"nanos", 0, 1},
    Unit{"nsec", 0, 1},
    Unit{"ns", 0, 1},
    Unit{"usec", 0, 1'000},
    Unit{"us", 0, 1'000},
    Unit{"\u00b5s", 0, 1'000},
    Unit{"millis", 0, 1'000'000},
    Unit{"msec", 0, 1'000'000},
    Unit{"ms", 0, 1'000'000},
    Unit{"seconds", 1, 0},
    Unit{"second", 1, 0},
    Unit{"secs", 1, 0},
    Unit{"sec", 1, 0},
    Unit{"s", 1, 0},
    Unit{"minutes", 60, 0},
    Unit{"minute", 60, 0},
    Unit{"mins", 60, 0},
    Unit{"min", 60, 0},
    Unit{"m", 60, 0},
    Unit{"hours", 3'600, 0},
    Unit{"hour", 3'600, 0},
    Unit{"hrs", 3'600, 0},
    Unit{"hr", 3'600, 0},
    Unit{"h", 3'600, 0},
    Unit{"days", 86'400, 0},
    Unit{"day", 86'400, 0},
    Unit{"d", 86'400, 0},
    Unit{"weeks", 604'800, 0},
    Unit{"week", 604'800, 0},
    Unit{"wks", 604'800, 0},
    Unit{"wk", 604'800, 0},
    Unit{"w", 604'800, 0},
    Unit{"months", 2'630'016, 0},
    Unit{"month", 2'630'016, 0},
    Unit{"M", 2'630'016, 0},
    Unit{"years", 31'557'600, 0},
    Unit{"year", 31'557'600, 0},
    Unit{"yrs", 31'557'600, 0},
    Unit{"yr", 31'557'600, 0},
    Unit{"y", 31'557'600, 0},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Saturates instead of overflowing: a signed 64-bit count of nanoseconds ends near 292 years. The
// product is formed in 128 bits, where even the largest `seconds` fits.
std::chrono::nanoseconds Duration::to_nanoseconds() const {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<Rep>::max());
    const auto total = static_cast<unsigned __int128>(seconds) * nanos_per_second + nanos;
    return std::chrono::nanoseconds(static_cast<Rep>(total > max ? max : total));
}

std::optional<Duration> parse_duration(std::string_view text) {
    // "0" alone is zero; any other number needs its unit.
    std::string_view trimmed = text;
    while (!trimmed.empty() && is_space(trimmed.front())) {
        trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && is_space(trimmed.back())) {
        trimmed.remove_suffix(1);
    }
    if (trimmed == "0") {
        return Duration{};
    }
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < text.size() && is_space(text[i])) {
            ++i;
        }
    };
    unsigned __int128 seconds = 0;
    unsigned __int128 nanos = 0;
    constexpr auto max_seconds = static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max());
    bool any = false;
    skip_space();
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            return std::nullopt;
        }
        unsigned __int128 number = 0;
        while (i < text.size() && is_digit(text[i])) {
            number = number * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked at every digit, so a long run of digits can't wrap the 128-bit number, and
            // the multiplication by a unit below still fits.
            if (number > max_seconds * nanos_per_second) {
                return std::nullopt;
            }
            ++i;
        }
        skip_space();
        const std::size_t word_start = i;
        // A digit ends the word too, so "1h30m" needs no space. In "1.5s" the word is ".", which
        // is no unit, so fractions are refused.
        while (i < text.size() && !is_digit(text[i]) && !is_space(text[i])) {
            ++i;
        }
        const std::string_view word = text.substr(word_start, i - word_start);
        const Unit* unit = nullptr;
        for (const Unit& candidate : units) {
            if (candidate.word == word) {
                unit = &candidate;
                break;
            }
        }
        if (unit == nullptr) {
            return std::nullopt;
        }
        seconds += number * unit->seconds;
        nanos += number * unit->nanos;
        if (seconds > max_seconds || nanos / nanos_per_second > max_seconds) {
            return std::nullopt;
        }
        any = true;
        skip_space();
    }
    // Empty or blank text skips the loop and is refused here, not read as zero.
    if (!any) {
        return std::nullopt;
    }
    // "1500ms" arrives as 1,500,000,000 nanos and leaves as 1 second and 500,000,000 nanos. The
    // carry can push the seconds past 64 bits, hence the second check.
    seconds += nanos / nanos_per_second;
    if (seconds > max_seconds) {
        return std::nullopt;
    }
    return Duration{static_cast<std::uint64_t>(seconds), static_cast<std::uint32_t>(nanos % nanos_per_second)};
}

std::string format_duration(Duration duration) {
    if (duration.is_zero()) {
        return "0s";
    }
    std::string text;
    const auto part = [&text](std::uint64_t amount, std::string_view unit) {
        if (amount == 0) {
            return;
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += fmt::format("{}{}", amount, unit);
    };
    // Each remainder feeds the next smaller unit. Twelve months are 31,560,192 s, slightly over a
    // year, and come out as "1y 43m 12s".
    std::uint64_t s = duration.seconds;
    part(s / 31'557'600, "y");
    s %= 31'557'600;
    part(s / 2'630'016, "M");
    s %= 2'630'016;
    part(s / 86'400, "d");
    s %= 86'400;
    part(s / 3'600, "h");
    s %= 3'600;
    part(s / 60, "m");
    part(s % 60, "s");
    part(duration.nanos / 1'000'000, "ms");
    part(duration.nanos / 1'000 % 1'000, "us");
    part(duration.nanos % 1'000, "ns");
    return text;
}

}  // namespace config_reader
