/*
 * Checks duration parsing with a table of texts, each paired with the expected duration or with
 * nullopt for rejected input, and separately checks conversion to nanoseconds. Each table row runs
 * as its own parameterised test.
 */
#include "config_reader/duration.hpp"

#include <gtest/gtest.h>

namespace config_reader {
namespace {

struct DurationCase {
    const char* text;
    std::optional<Duration> expected;
    // GoogleTest finds this friend by argument-dependent lookup and prints the input text for a
    // parameter.
    friend void PrintTo(const DurationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class DurationText : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationText, Parses) { EXPECT_EQ(parse_duration(GetParam().text), GetParam().expected) << GetParam().text; }

// Units are case-sensitive: "1M" is a month of 30.44 days (2,630,016 s), "1m" a minute. A year is
// 365.25 days. A lone "0" needs no unit, yet "90" and "00" are rejected. The limit applies to the
// resulting seconds, not the written count: 23 nines of nanoseconds exceed 64 bits but reduce to
// 14 digits of seconds and pass, whereas one second beyond the 64-bit maximum fails.
INSTANTIATE_TEST_SUITE_P(
    Table, DurationText,
    ::testing::Values(
        DurationCase{"1 min 30 sec", Duration::from_secs(90)}, DurationCase{"90s", Duration::from_secs(90)},
        DurationCase{"90 seconds", Duration::from_secs(90)}, DurationCase{"1m30s", Duration::from_secs(90)},
        DurationCase{"5 sec", Duration::from_secs(5)}, DurationCase{"1M", Duration::from_secs(2'630'016)},
        DurationCase{"1m", Duration::from_secs(60)}, DurationCase{"2 years", Duration::from_secs(63'115'200)},
        DurationCase{"1w 1d 1h", Duration::from_secs(604'800 + 86'400 + 3'600)},
        DurationCase{"1500ms", Duration::from_millis(1500)}, DurationCase{"3 \u00b5s 2ns", Duration{0, 3'002}},
        DurationCase{"0s", Duration{}}, DurationCase{"0", Duration{}}, DurationCase{" 0 ", Duration{}},
        DurationCase{"00", std::nullopt}, DurationCase{"0 0", std::nullopt},
        DurationCase{"2days", Duration::from_secs(172'800)}, DurationCase{"1day", Duration::from_secs(86'400)},
        DurationCase{"3months", Duration::from_secs(7'890'048)},
        DurationCase{"1year 1month", Duration::from_secs(31'557'600 + 2'630'016)},
        DurationCase{"1.5 min", std::nullopt}, DurationCase{"90", std::nullopt}, DurationCase{"5 Sec", std::nullopt},
        DurationCase{"", std::nullopt}, DurationCase{"   ", std::nullopt}, DurationCase{"sec", std::nullopt},
        DurationCase{"5 sec!", std::nullopt}, DurationCase{"-5 sec", std::nullopt},
        DurationCase{"18446744073709551615 s", Duration::from_secs(18446744073709551615ULL)},
        DurationCase{"18446744073709551615 s 1 s", std::nullopt},
        DurationCase{"99999999999999999999999 ns", Duration{99'999'999'999'999, 999'999'999}},
        DurationCase{"18446744073709551616 s", std::nullopt}));

TEST(Duration, ConvertsToNanosecondsSaturating) {
    EXPECT_EQ(Duration::from_millis(1500).to_nanoseconds(), std::chrono::milliseconds(1500));
    // 2^62 seconds is about 4.6e18, and multiplying by 1e9 far exceeds a 64-bit nanosecond count,
    // so the result is clamped to the maximum.
    EXPECT_EQ(Duration::from_secs(std::uint64_t(1) << 62).to_nanoseconds(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace config_reader
