/*
 * Exercises the process-wide logger through the logging macros, with memory sinks in place of real
 * outputs. The tests cover filtering before formatting, the refusal of a second logger, concurrent
 * writers and the scoped capture helper. As the logger is shared by the whole process, each test
 * has to leave none installed behind it.
 */
#include "logging/capture.hpp"
#include "logging/logger.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using logging::Level;

class LoggerTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a logger can't leak into the next test and make its
    // try_install fail.
    void TearDown() override { logging::uninstall(); }
};

TEST_F(LoggerTest, RecordsBeforeInstallAreDropped) {
    EXPECT_FALSE(logging::enabled(Level::Error, "tyrn"));
    TYRN_LOG_ERROR("tyrn", "lost {}", 1);  // must not crash
}

TEST_F(LoggerTest, FilteredRecordsAreNotFormatted) {
    auto sink = std::make_shared<logging::MemorySink>();
    logging::TargetLevels levels(Level::Warn);
    // Raises the overall maximum to Debug, so the Debug record for "relay" gets past the quick
    // check and has to be stopped by the per-target lookup.
    levels.set("tyrn", Level::Debug);
    logging::install(levels, logging::make_log_format(false, std::nullopt), sink);

    int formatted = 0;
    // Counts how often the macro evaluates its arguments; a refused record must not pay for them.
    auto counted = [&] {
        ++formatted;
        return "x";
    };
    TYRN_LOG_DEBUG("tyrn::config", "{}", counted());
    TYRN_LOG_DEBUG("relay", "{}", counted());
    TYRN_LOG_ERROR("relay", "failed: {}", 42);

    // One of the two Debug records passes: "tyrn::config" inherits Debug from "tyrn", while
    // "relay" falls back to Warn.
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"[DEBUG] [tyrn::config] x\n", "[ERROR] [relay] failed: 42\n"}));
}

TEST_F(LoggerTest, TryInstallKeepsTheFirstLoggerAndItsOwnLayout) {
    auto first = std::make_shared<logging::MemorySink>();
    auto second = std::make_shared<logging::MemorySink>();
    // Omits the target, so its output can't be mistaken for that of the built-in layout.
    auto layout = [](const logging::LogRecord& record) {
        return std::string("<") + std::string(logging::level_name(record.level)) + "> " + std::string(record.message);
    };
    EXPECT_TRUE(logging::try_install(logging::TargetLevels(Level::Info), logging::LineFormat::custom(layout), first));
    // Trace would admit the Debug record below, so a maximum level changed by the refused call
    // would show up in the first sink.
    EXPECT_FALSE(logging::try_install(logging::TargetLevels(Level::Trace),
                                      logging::make_log_format(false, std::nullopt), second));
    TYRN_LOG_WARN("tyrn_ctrl", "two\nlines");
    TYRN_LOG_DEBUG("tyrn_ctrl", "dropped");
    // A newline inside the message is kept as it is; the logger only adds one at the end.
    EXPECT_EQ(first->lines(), (std::vector<std::string>{"<WARN> two\nlines\n"}));
    EXPECT_TRUE(second->lines().empty());
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
    auto sink = std::make_shared<logging::MemorySink>();
    logging::install(logging::TargetLevels(Level::Info), logging::make_log_format(true, std::nullopt), sink);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                TYRN_LOG_INFO("stats", "thread {} line {}", t, i);
            }
        });
    }
    // Destroying a jthread joins it, so all 4 x 100 lines are in the sink before they are read.
    threads.clear();
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 400U);
    for (const auto& line : lines) {
        EXPECT_TRUE(line.ends_with("\n"));
        // The leading bracket closes the timestamp, whose value changes from run to run and is
        // left out of the check.
        EXPECT_NE(line.find("] [INFO] [stats] thread "), std::string::npos) << line;
    }
}

}  // namespace

namespace {

TEST(LogCapture, KeepsPlainLinesAndRemovesTheLoggerAtTheEnd) {
    {
        // The inner scope ends the capture's lifetime, and the check after it shows that its
        // destructor removed the logger.
        logging::LogCapture capture(logging::Level::Info);
        TYRN_LOG_INFO("tyrn", "kept {}", 1);
        TYRN_LOG_DEBUG("tyrn", "dropped");
        // Takes effect for later records only; the Debug line refused earlier does not come back.
        capture.set_level(logging::Level::Debug);
        TYRN_LOG_DEBUG("tyrn", "kept {}", 2);
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[INFO] [tyrn] kept 1\n", "[DEBUG] [tyrn] kept 2\n"}));
        EXPECT_EQ(capture.count_containing("kept"), 2U);
        EXPECT_FALSE(capture.contains("dropped"));
    }
    EXPECT_FALSE(logging::enabled(logging::Level::Error, "tyrn"));
}

}  // namespace
