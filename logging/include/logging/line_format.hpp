#pragma once
// The layout of one log line, plain or coloured, with or without timestamp.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logging/level.hpp"

namespace logging {

struct LogRecord {
    Level level;
    // The module path; empty when the record has none (shown as "...").
    std::string_view target;
    std::string_view message;
};

// One colour value per level, Error to Trace: 0..7 are SGR 30..37, 8..15 are 90..97.
struct ColourConfig {
    std::array<std::uint8_t, 5> colours;

    // ERROR red, WARN magenta, INFO green, DEBUG cyan, TRACE white.
    static ColourConfig standard() { return ColourConfig{{1, 5, 2, 6, 7}}; }
    std::string code_for(Level level) const;
};

class LineFormat {
public:
    // A program's own line layout: the line without its closing "\n".
    using Layout = std::function<std::string(const LogRecord&)>;

    LineFormat(bool timestamps, std::optional<ColourConfig> colours) : timestamps_(timestamps), colours_(colours) {}

    // Lines made by `layout` alone; timestamps and colours are its business.
    static LineFormat custom(Layout layout);

    // The line without its closing "\n", stamped with the current local time.
    std::string format(const LogRecord& record) const;
    std::string format_at(const LogRecord& record, std::chrono::system_clock::time_point now) const;

    bool timestamps() const { return timestamps_; }
    bool coloured() const { return colours_.has_value(); }

private:
    bool timestamps_;
    std::optional<ColourConfig> colours_;
    Layout layout_;
};

LineFormat make_log_format(bool timestamps, std::optional<ColourConfig> colours);

// Local time as "%F %T%.3f %Z": "2024-05-01 13:04:05.123 +03:00".
std::string format_timestamp(std::chrono::system_clock::time_point now);

}  // namespace logging
