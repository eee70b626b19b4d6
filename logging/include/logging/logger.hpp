#pragma once
// The process-wide logger. Installed once at start-up; records logged before
// that are dropped. Use the TYRN_LOG_* macros: they check the level before
// the message is formatted.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/level.hpp"
#include "logging/line_format.hpp"
#include "logging/output.hpp"
#include "logging/target_levels.hpp"

namespace logging {

// Replaces the installed logger. Start-up calls it once; tests may call it again.
void install(TargetLevels levels, LineFormat format, std::shared_ptr<LogSink> sink);

// Installs the logger unless one is installed already; false then, and the
// installed one stays. For programs that install theirs exactly once.
bool try_install(TargetLevels levels, LineFormat format, std::shared_ptr<LogSink> sink);

// Removes the logger: records are dropped again.
void uninstall();

bool enabled(Level level, std::string_view target);

// Formats and writes one line. A failed write is reported on standard error
// ("Error performing logging.") and not retried.
void write(Level level, std::string_view target, std::string_view message);

}  // namespace logging

#define TYRN_LOG(level, target, ...)                                         \
    do {                                                                     \
        if (::logging::enabled((level), (target))) {                         \
            ::logging::write((level), (target), ::fmt::format(__VA_ARGS__)); \
        }                                                                    \
    } while (false)

#define TYRN_LOG_ERROR(target, ...) TYRN_LOG(::logging::Level::Error, target, __VA_ARGS__)
#define TYRN_LOG_WARN(target, ...) TYRN_LOG(::logging::Level::Warn, target, __VA_ARGS__)
#define TYRN_LOG_INFO(target, ...) TYRN_LOG(::logging::Level::Info, target, __VA_ARGS__)
#define TYRN_LOG_DEBUG(target, ...) TYRN_LOG(::logging::Level::Debug, target, __VA_ARGS__)
#define TYRN_LOG_TRACE(target, ...) TYRN_LOG(::logging::Level::Trace, target, __VA_ARGS__)
