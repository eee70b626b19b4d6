#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace logging {

// Lowest to highest verbosity. A record passes a filter when its level is not
// more verbose than the filter's.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// A level name in any letter case ("warn", "Warn", "WARN").
std::optional<Level> parse_level_name(std::string_view name);

// 0 to 5 stand for Off to Trace.
std::optional<Level> level_from_index(long long index);

}  // namespace logging
