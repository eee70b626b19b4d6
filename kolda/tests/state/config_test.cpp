/*
 * Checks how durations and clock readings are written and calculated, and which settings a default
 * Config carries. Durations are tested both ways, since text from duration_text must be read back
 * by parse_duration to the same value. The defaults are compared through duration_text too, so a
 * fault there shows up in both places.
 */
#include "kolda/state/config.hpp"

#include <gtest/gtest.h>

#include "kolda/state/clock.hpp"

namespace kolda::state::config {
namespace {

struct TextCase {
    Duration duration;
    std::string text;
    // GoogleTest finds this by argument lookup and names a failing case by its text.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }
};

class DurationText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DurationText, IsWrittenSoAndReadBack) {
    const TextCase& c = GetParam();
    EXPECT_EQ(duration_text(c.duration), c.text);
    EXPECT_EQ(config_reader::parse_duration(c.text), c.duration);
}

// A year is 365.25 days and a month 30.44 days. Twelve months come to 31,560,192 seconds, 2,592
// more than a year, so a year cannot be written as whole months.
constexpr std::uint64_t year = 31'557'600;
constexpr std::uint64_t month = 2'630'016;
constexpr std::uint64_t day = 86'400;

// Units run from largest to smallest and zero ones are left out: 3,605 seconds is "1h 5s". Days,
// months and years take a plural s; the short units do not change.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationText,
    ::testing::Values(TextCase{Duration{}, "0s"}, TextCase{Duration::from_secs(3), "3s"},
                      TextCase{Duration::from_secs(30), "30s"}, TextCase{Duration::from_secs(90), "1m 30s"},
                      TextCase{Duration::from_millis(1500), "1s 500ms"}, TextCase{Duration{0, 1'001}, "1us 1ns"},
                      TextCase{Duration::from_secs(3'600 + 5), "1h 5s"}, TextCase{Duration::from_secs(day), "1day"},
                      TextCase{Duration::from_secs(2 * day), "2days"},
                      TextCase{Duration::from_secs(month + 2 * day + 60), "1month 2days 1m"},
                      TextCase{Duration::from_secs(3 * month), "3months"},
                      TextCase{Duration{2 * year + 1, 1}, "2years 1s 1ns"},
                      TextCase{Duration::from_secs(year), "1year"}));

TEST(Defaults, AreTheClustersOwn) {
    const Config c;
    EXPECT_EQ(duration_text(c.node_timeout), "3s");
    EXPECT_EQ(duration_text(c.pre_voting_timeout), "4s");
    EXPECT_EQ(duration_text(c.leader_voting_timeout), "30s");
    EXPECT_EQ(duration_text(c.heartbeat_interval), "1s");
    // A factor of 0 is the default here, not an unset value.
    EXPECT_EQ(c.replication_factor, 0u);
    EXPECT_FALSE(c.quorum_replication);
    EXPECT_EQ(duration_text(c.replication_retry_interval), "2s");
    EXPECT_FALSE(c.autoremove_enabled);
    EXPECT_EQ(c.autoremove_minimum, 5u);
    EXPECT_EQ(duration_text(c.remove_interval), "30s");
    EXPECT_EQ(duration_text(c.set_leader_timeout), "30s");
}

struct ClockCase {
    ClockReading reading;
    std::optional<unsigned> precision;
    std::string text;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.text; }
};

class ClockText : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockText, ShowsSecondsAndTheAskedDigits) {
    const ClockCase& c = GetParam();
    EXPECT_EQ(display_clock_reading(c.reading, c.precision), c.text);
}

// Without a precision the fraction is dropped, even .999. With one it is rounded: 1,500 ns at six
// digits gives 5.000002, and .9996 at three digits carries into the seconds as 6.000.
INSTANTIATE_TEST_SUITE_P(Table, ClockText,
                         ::testing::Values(ClockCase{{1700000000, 999'000'000}, std::nullopt, "1700000000"},
                                           ClockCase{{1700000000, 250'000'000}, 3, "1700000000.250"},
                                           ClockCase{{5, 1'500}, 6, "5.000002"}, ClockCase{{5, 7}, 9, "5.000000007"},
                                           ClockCase{{5, 999'600'000}, 3, "6.000"},
                                           ClockCase{{5, 400'000'000}, 0, "5"}));

TEST(ClockReading, DeadlinesCarryTheNanoseconds) {
    const ClockReading now{100, 700'000'000};
    // 700 ms plus 500 ms passes one second, so 1 is carried and 200 ms remain.
    EXPECT_EQ(now.plus(Duration::from_millis(500)), (ClockReading{101, 200'000'000}));
    EXPECT_EQ(now.plus(Duration::from_secs(30)), (ClockReading{130, 700'000'000}));
    // Readings with equal seconds are ordered by their nanoseconds; one nanosecond is enough.
    EXPECT_LT(now, now.plus(Duration{0, 1}));
}

}  // namespace
}  // namespace kolda::state::config
