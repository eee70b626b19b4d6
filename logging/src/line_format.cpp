/*
 * Turns a log record into one line of text, with an optional local timestamp and optional terminal
 * colours. A custom layout function, when set, replaces the built-in layouts completely. The
 * current time is read in one place and handed down, so callers with their own time point get
 * repeatable output. The returned line has no newline at its end.
 */
#include "logging/line_format.hpp"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

namespace logging {

std::string ColourConfig::code_for(Level level) const {
    // Level value 1 selects the first colour. A value of 0 wraps to a huge index and so falls back
    // to colour 7.
    const auto index = static_cast<std::size_t>(level) - 1;
    const unsigned colour = index < colours.size() ? colours[index] : 7;
    // Colours 0 to 7 map to codes 30 to 37 and those from 8 on start at 90, so 9 gives "91".
    return std::to_string(colour < 8 ? 30 + colour : 90 + (colour - 8));
}

std::string format_timestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since_epoch = now.time_since_epoch();
    // Rounding down rather than towards zero keeps the milliseconds in 0 to 999 before 1970 too:
    // -0.5 s becomes second -1 plus 500 ms.
    const auto whole_seconds = floor<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - whole_seconds).count();
    const std::time_t time = static_cast<std::time_t>(whole_seconds.count());
    std::tm local{};
    localtime_r(&time, &local);

    const long offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    // The sign is held apart so that it survives an hour part of zero: -1800 seconds gives
    // "-00:30".
    const long magnitude = std::labs(offset);
    std::string zone = fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
    if (magnitude % 60 != 0) {
        zone += fmt::format(":{:02}", magnitude % 60);
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, zone);
}

std::string LineFormat::format(const LogRecord& record) const {
    return format_at(record, std::chrono::system_clock::now());
}

LineFormat LineFormat::custom(Layout layout) {
    LineFormat format(false, std::nullopt);
    format.layout_ = std::move(layout);
    return format;
}

std::string LineFormat::format_at(const LogRecord& record, std::chrono::system_clock::time_point now) const {
    // A custom layout sees only the record; `now`, the colours and the timestamp switch play no
    // part.
    if (layout_) {
        return layout_(record);
    }
    const std::string_view module = record.target.empty() ? std::string_view("...") : record.target;
    const std::string_view level = level_name(record.level);
    std::string line;
    line.reserve(64 + record.message.size());
    if (colours_) {
        line += fmt::format("\x1b[{}m", colours_->code_for(record.level));
        if (timestamps_) {
            line += fmt::format("[{}] ", format_timestamp(now));
        }
        // The reset comes before the message, which therefore keeps the terminal's own colour.
        // Module and level also swap places compared with the plain layout.
        line += fmt::format("[{}] [{}]\x1b[0m ", module, level);
    } else {
        if (timestamps_) {
            line += fmt::format("[{}] ", format_timestamp(now));
        }
        line += fmt::format("[{}] [{}] ", level, module);
    }
    line += record.message;
    return line;
}

LineFormat make_log_format(bool timestamps, std::optional<ColourConfig> colours) {
    return LineFormat(timestamps, colours);
}

}  // namespace logging
