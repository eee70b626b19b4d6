// The duration text of the consensus encodings.
#include "kolda/state/config.hpp"

#include <fmt/format.h>

namespace kolda::state::config {

namespace {

constexpr std::uint64_t year = 31'557'600;
// Twelve months are 2'592 s longer than a year, so the remainder after whole years yields at most
// 11 months.
constexpr std::uint64_t month = 2'630'016;
constexpr std::uint64_t day = 86'400;

}  // namespace

// Splits the seconds from the largest unit down, each step passing on its remainder, and leaves
// out zero parts: 90'061 s and 1'500'000 ns give "1day 1h 1m 1s 1ms 500us".
std::string duration_text(Duration duration) {
    // A zero duration would skip all parts below and return an empty text.
    if (duration.is_zero()) {
        return "0s";
    }
    std::string text;
    const auto part = [&text](std::uint64_t amount, std::string_view unit, bool plural) {
        if (amount == 0) {
            return;
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += fmt::format("{}{}{}", amount, unit, plural && amount > 1 ? "s" : "");
    };
    std::uint64_t s = duration.seconds;
    part(s / year, "year", true);
    s %= year;
    part(s / month, "month", true);
    s %= month;
    part(s / day, "day", true);
    s %= day;
    part(s / 3'600, "h", false);
    s %= 3'600;
    part(s / 60, "m", false);
    part(s % 60, "s", false);
    part(duration.nanos / 1'000'000, "ms", false);
    part(duration.nanos / 1'000 % 1'000, "us", false);
    part(duration.nanos % 1'000, "ns", false);
    return text;
}

}  // namespace kolda::state::config
