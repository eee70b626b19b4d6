#pragma once
// The logging keys: `log_level`, `log_output`, `log_colouring` (and the
// boolean `log_timestamps`, read by the top-level record).

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "logging/level.hpp"
#include "logging/output.hpp"
#include "logging/target_levels.hpp"

namespace tyrn::config {

// `default`, an optional `tyrn` level for the pooler's own targets, and
// further module paths with their levels, in file order.
struct ComplexLevel {
    logging::Level default_level = logging::Level::Info;
    std::optional<logging::Level> tyrn;
    std::vector<std::pair<std::string, logging::Level>> modules;
    bool operator==(const ComplexLevel&) const = default;
};

// One level for everything, or the per-module form.
using LogLevel = std::variant<logging::Level, ComplexLevel>;

enum class LogColouring { Off = 0, On = 1, Auto = 2 };

// A level name in any letter case or 0 to 5; or a mapping with `default`.
// Else "data did not match any variant of untagged enum LogLevel".
config_reader::ReadResult<LogLevel> read_log_level(const config_reader::Value& value);
// "stdout", "stderr", or `!file PATH`.
config_reader::ReadResult<logging::LogOutput> read_log_output(const config_reader::Value& value);
// "off", "on", "auto".
config_reader::ReadResult<LogColouring> read_log_colouring(const config_reader::Value& value);

// The per-target levels the logger is installed with: `tyrn` sets the
// targets tyrn, stats, servers_pool and relay; module entries come after and
// replace an earlier entry for the same target.
logging::TargetLevels target_levels(const LogLevel& level);

// Whether lines are coloured: `on`, or `auto` with standard output or error.
bool colours_lines(LogColouring colouring, const logging::LogOutput& output);

}  // namespace tyrn::config
