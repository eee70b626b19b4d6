/*
 * Checks the text that `exit_report` makes of an error and its causes. `ChainError` turns a list
 * of strings into such a chain, and the tests compare the report with the expected layout: a lone
 * cause is indented without a number, several are numbered from 0, and further lines of a cause
 * are aligned with its first.
 */
#include "tyrn/startup/exit_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A chain of plain texts, outermost first.
class ChainError final : public errors::Error {
public:
    // `text_` copies the front before the body erases it, so the list must not be empty. The rest
    // goes to a nested error: {"a", "b", "c"} becomes a, caused by b, caused by c.
    explicit ChainError(std::vector<std::string> texts) : text_(texts.front()) {
        texts.erase(texts.begin());
        if (!texts.empty()) {
            cause_ = std::make_shared<ChainError>(std::move(texts));
        }
    }
    std::string message() const override { return text_; }
    // Null at the innermost error, which ends the chain; otherwise the cause stays owned by this
    // error.
    const errors::Error* source() const noexcept override { return cause_.get(); }

private:
    std::string text_;
    std::shared_ptr<ChainError> cause_;
};

struct ReportCase {
    std::vector<std::string> chain;
    std::string report;
};

TEST(StartupExitReport, LaysOutTheCauses) {
    const std::vector<ReportCase> cases = {
        {{"Worker threads cannot be set to 0"}, "Error: Worker threads cannot be set to 0\n"},
        {{"Prepare users authentications", "Duplicated pair"},
         "Error: Prepare users authentications\n\nCaused by:\n    Duplicated pair\n"},
        {{"Can't load configuration file x.yaml", "Can't read config file", "stream did not contain valid UTF-8"},
         "Error: Can't load configuration file x.yaml\n\nCaused by:\n"
         "    0: Can't read config file\n"
         "    1: stream did not contain valid UTF-8\n"},
        {{"outer", "one line\nsecond line"}, "Error: outer\n\nCaused by:\n    one line\n    second line\n"},
        {{"outer", "first", "two\nlines"}, "Error: outer\n\nCaused by:\n    0: first\n    1: two\n       lines\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tyrn::startup::exit_report(ChainError(c.chain)), c.report);
    }
}

TEST(StartupExitReport, NumbersRightAlignedInFiveColumns) {
    std::vector<std::string> chain = {"outer"};
    // Eleven causes are the fewest that reach a two-digit index, 10.
    for (int i = 0; i < 11; ++i) chain.push_back("cause " + std::to_string(i));
    const std::string report = tyrn::startup::exit_report(ChainError(chain));
    // 9 gets four spaces before it and 10 gets three, so the colons line up.
    EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
}

}  // namespace
