// The short debug form of durations.
#include "servers_pool/duration_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace servers_pool {

namespace {

// The whole part and up to nine fraction digits (trailing zeros dropped) of
// `value` / `unit`, followed by the suffix.
std::string with_fraction(std::uint64_t value, std::uint64_t unit, int digits, const char* suffix) {
    std::string text = fmt::format("{}", value / unit);
    std::uint64_t rest = value % unit;
    if (rest != 0) {
        std::string fraction = fmt::format("{:0{}}", rest, digits);
        while (!fraction.empty() && fraction.back() == '0') {
            fraction.pop_back();
        }
        text += '.';
        text += fraction;
    }
    return text + suffix;
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
    const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    if (ns >= 1'000'000'000) {
        return with_fraction(ns, 1'000'000'000, 9, "s");
    }
    if (ns >= 1'000'000) {
        return with_fraction(ns, 1'000'000, 6, "ms");
    }
    if (ns >= 1'000) {
        return with_fraction(ns, 1'000, 3, "µs");
    }
    return fmt::format("{}ns", ns);
}

}  // namespace servers_pool
