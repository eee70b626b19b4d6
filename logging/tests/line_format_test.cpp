/*
 * Checks the exact text of log lines and timestamps against one constant instant, so the results
 * don't depend on the clock. Tests that print a time also pin the TZ variable for their duration,
 * since formatting uses local time. TZ belongs to the whole process, so these tests must not run
 * beside other threads that use it.
 */
#include "logging/line_format.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

using logging::Level;
using logging::LogRecord;

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
public:
    // tzset follows the change because localtime_r is not required to look at TZ again by itself.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string, since the pointer from getenv may stop being valid once setenv
            // runs.
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, in which case the destructor removes it instead of setting
    // an empty value.
    std::optional<std::string> old_;
};

// 2024-05-01 10:04:05.123999 UTC
const auto instant = std::chrono::system_clock::time_point(std::chrono::microseconds(1714557845123999));

TEST(LineFormat, FourLayouts) {
    ScopedTimeZone zone("UTC0");
    const auto colours = logging::ColourConfig::standard();
    const LogRecord record{Level::Error, "tyrn::config", "boom"};
    struct Case {
        bool timestamps;
        bool coloured;
        const char* line;
    };
    const Case cases[] = {
        {true, false, "[2024-05-01 10:04:05.123 +00:00] [ERROR] [tyrn::config] boom"},
        {false, false, "[ERROR] [tyrn::config] boom"},
        {true, true, "\x1b[31m[2024-05-01 10:04:05.123 +00:00] [tyrn::config] [ERROR]\x1b[0m boom"},
        {false, true, "\x1b[31m[tyrn::config] [ERROR]\x1b[0m boom"},
    };
    // The coloured lines differ in more than the escape codes: module comes before level, and the
    // reset stands ahead of the message.
    for (const auto& c : cases) {
        const auto format = logging::make_log_format(c.timestamps, c.coloured ? std::optional(colours) : std::nullopt);
        EXPECT_EQ(format.format_at(record, instant), c.line);
    }
}

TEST(LineFormat, LevelColours) {
    const auto format = logging::make_log_format(false, logging::ColourConfig::standard());
    const std::pair<Level, const char*> cases[] = {
        {Level::Error, "\x1b[31m[m] [ERROR]\x1b[0m x"}, {Level::Warn, "\x1b[35m[m] [WARN]\x1b[0m x"},
        {Level::Info, "\x1b[32m[m] [INFO]\x1b[0m x"},   {Level::Debug, "\x1b[36m[m] [DEBUG]\x1b[0m x"},
        {Level::Trace, "\x1b[37m[m] [TRACE]\x1b[0m x"},
    };
    // Each level has its own colour, so an index shifted by one in the lookup would show here.
    for (const auto& [level, line] : cases) {
        EXPECT_EQ(format.format_at(LogRecord{level, "m", "x"}, instant), line);
    }
}

TEST(LineFormat, BrightColoursUseNinetyCodes) {
    // Error takes the first entry, 9, giving 90 + 1; Trace takes the last, 15, giving 90 + 7.
    const logging::ColourConfig colours{{9, 13, 10, 14, 15}};
    EXPECT_EQ(colours.code_for(Level::Error), "91");
    EXPECT_EQ(colours.code_for(Level::Trace), "97");
}

TEST(LineFormat, RecordWithoutModulePathShowsDots) {
    const auto format = logging::make_log_format(false, std::nullopt);
    EXPECT_EQ(format.format_at(LogRecord{Level::Info, "", "hello"}, instant), "[INFO] [...] hello");
}

// The instant ends in 123999 microseconds, so rounding would print .124 where truncation prints
// .123. The last zone has an offset of 1172 seconds, which is 19 minutes and 32 seconds and makes
// the seconds part of the offset appear.
TEST(Timestamp, OffsetsAndTruncatedMilliseconds) {
    struct Case {
        const char* zone;
        const char* text;
    };
    // POSIX zones: the sign is inverted, "XXX-03" is three hours east.
    const Case cases[] = {
        {"XXX-03", "2024-05-01 13:04:05.123 +03:00"},
        {"XXX+05", "2024-05-01 05:04:05.123 -05:00"},
        {"XXX-05:30", "2024-05-01 15:34:05.123 +05:30"},
        {"XXX-00:19:32", "2024-05-01 10:23:37.123 +00:19:32"},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that each zone is undone before the next one is set.
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(logging::format_timestamp(instant), c.text) << c.zone;
    }
}

}  // namespace
