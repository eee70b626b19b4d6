/*
 * Checks the schedule of connection attempts by passing in made-up times, so no test has to sleep.
 * An attempt is granted by begin_attempt, which returns its number and starts the next delay, or
 * nullopt while the current delay runs. Success clears the delay but not the count; a reset clears
 * both.
 */
#include "metrics_collector/sender_backoff.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using metrics_collector::SenderBackoff;
using namespace std::chrono_literals;

struct Step {
    std::chrono::seconds at;               // since the state was made
    std::optional<std::uint64_t> attempt;  // nullopt: not yet
};

TEST(SenderBackoff, SpacesAttemptsByGrowingDelaysUpToFiveMinutes) {
    const auto start = SenderBackoff::Clock::time_point{} + 1000s;
    SenderBackoff backoff(start);
    // After attempt n the delay is n times 10 s: attempt 2 at 10 s is followed by 20 s, so 29 s is
    // too early and 30 s gives attempt 3.
    const std::vector<Step> steps{{0s, 1},    {5s, std::nullopt}, {10s, 2},   {29s, std::nullopt}, {30s, 3},
                                  {60s, 4},   {100s, 5},          {150s, 6},  {210s, 7},           {280s, 8},
                                  {360s, 9},  {450s, 10},         {550s, 11}, {660s, 12},          {780s, 13},
                                  {910s, 14}, {1050s, 15}};
    for (const Step& step : steps) {
        // Asked first on purpose: may_attempt must not use up the attempt that begin_attempt then
        // takes at the same moment.
        EXPECT_EQ(backoff.may_attempt(start + step.at), step.attempt.has_value()) << "at " << step.at.count() << " s";
        EXPECT_EQ(backoff.begin_attempt(start + step.at), step.attempt) << "at " << step.at.count() << " s";
    }
    // Attempts 16 to 30 lengthen the delay by 10 s each; from then on it stays at 300 s.
    auto at = start + 1050s;
    for (std::uint64_t attempt = 16; attempt <= 30; ++attempt) {
        // Attempt 16 comes 150 s after attempt 15, attempt 30 comes 290 s after attempt 29.
        at += std::chrono::seconds(10 * (attempt - 1));
        EXPECT_EQ(backoff.begin_attempt(at), attempt);
    }
    EXPECT_EQ(backoff.delay(), SenderBackoff::longest);
    EXPECT_EQ(backoff.begin_attempt(at + 299s), std::nullopt);
    EXPECT_EQ(backoff.begin_attempt(at + 300s), 31U);
    // Without the cap the delay after attempt 31 would be 310 s and this call would be refused.
    EXPECT_EQ(backoff.begin_attempt(at + 600s), 32U);
    EXPECT_EQ(backoff.delay(), SenderBackoff::longest);
}

TEST(SenderBackoff, SuccessClearsTheDelayButKeepsCounting) {
    const auto start = SenderBackoff::Clock::time_point{} + 1000s;
    SenderBackoff backoff(start);
    EXPECT_EQ(backoff.begin_attempt(start), 1U);
    EXPECT_EQ(backoff.begin_attempt(start + 10s), 2U);
    backoff.succeeded();
    EXPECT_EQ(backoff.begin_attempt(start + 10s), 3U);  // at once after a success
    backoff.reset(start + 11s);
    // Reading the next number does not take it: begin_attempt still returns 1 afterwards.
    EXPECT_EQ(backoff.next_attempt(), 1U);
    EXPECT_EQ(backoff.begin_attempt(start + 11s), 1U);
}

TEST(SenderBackoff, AClockReadingEarlierThanTheLastAttemptCountsAsNoTimePassed) {
    const auto start = SenderBackoff::Clock::time_point{} + 1000s;
    SenderBackoff backoff(start);
    EXPECT_EQ(backoff.begin_attempt(start), 1U);
    EXPECT_EQ(backoff.begin_attempt(start - 100s), std::nullopt);
}

}  // namespace
