#include "async_fixed_arena/byte_size_display.hpp"

#include <fmt/format.h>

namespace async_fixed_arena {

std::string fmt_byte_size(std::uint64_t bytes) {
    constexpr std::uint64_t kilobyte = 1024;
    constexpr std::uint64_t megabyte = kilobyte * 1024;
    constexpr std::uint64_t gigabyte = megabyte * 1024;
    if (bytes < kilobyte) {
        return fmt::format("{} B", bytes);
    }
    const auto [divisor, unit] = bytes < megabyte   ? std::pair{kilobyte, "KB"}
                                 : bytes < gigabyte ? std::pair{megabyte, "MB"}
                                                    : std::pair{gigabyte, "GB"};
    if (bytes % divisor == 0) {
        return fmt::format("{} {}", bytes / divisor, unit);
    }
    // fmt's default double format is the shortest text that reads back the
    // same; in this range it never needs an exponent.
    const double value = static_cast<double>(bytes) * (1.0 / static_cast<double>(divisor));
    return fmt::format("{} {}", value, unit);
}

}  // namespace async_fixed_arena
