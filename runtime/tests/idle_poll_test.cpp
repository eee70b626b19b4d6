// Tests of when an idle worker polls before it sleeps, and of an idle runtime's CPU use.
#include "../src/idle_poll.hpp"

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::detail::IdlePoll;
using runtime::detail::PollSlots;

// One idle period in the form IdlePoll::ended() takes it: how long it lasted, whether the poll
// found work, and whether the poll lost its core.
struct Period {
    std::chrono::nanoseconds gap;
    bool polled;
    bool preempted;
};

// Repeats one period so that the policy's recent history is uniform and the result depends on that
// kind of period alone.
void feed(IdlePoll& policy, const Period& period, int times) {
    for (int i = 0; i < times; ++i) {
        policy.ended(period.gap, period.polled, period.preempted);
    }
}

TEST(IdlePollTest, AFreshWorkerSleepsAtOnce) { EXPECT_EQ(IdlePoll().poll_length(), 0ns); }

TEST(IdlePollTest, PollsOnlyWhileMostRecentPeriodsWereShort) {
    struct Case {
        const char* name;
        Period period;
        bool polls;
    };
    const Case cases[] = {
        {"short sleeps, a poll would have ended them", {5us, false, false}, true},
        {"sleeps just past the poll, within the wake-up's own cost", {25us, false, false}, true},
        {"polls that found work", {3us, true, false}, true},
        {"long sleeps: the worker is idle", {5ms, false, false}, false},
        {"polls that lost their core", {3us, false, true}, false},
    };
    for (const auto& c : cases) {
        // A new policy for each case, so that no history carries over from the one before.
        IdlePoll policy;
        feed(policy, c.period, 50);
        EXPECT_EQ(policy.poll_length() > 0ns, c.polls) << c.name;
    }
}

TEST(IdlePollTest, AWorkerThatGoesIdleStopsPollingWithinAFewPeriods) {
    IdlePoll policy;
    feed(policy, {2us, true, false}, 50);
    ASSERT_EQ(policy.poll_length(), IdlePoll::max_poll);
    int polls = 0;
    // The bound of 50 makes a policy that never stops polling fail the check below instead of
    // looping for ever.
    for (int i = 0; i < 50 && policy.poll_length() > 0ns; ++i, ++polls) {
        policy.ended(1s, false, false);
    }
    EXPECT_LT(polls, 10);
    EXPECT_EQ(policy.poll_length(), 0ns);
    // And it polls again once work comes often.
    feed(policy, {4us, false, false}, 20);
    EXPECT_EQ(policy.poll_length(), IdlePoll::max_poll);
}

TEST(IdlePollTest, OneLongPeriodAmongShortOnesKeepsThePoll) {
    IdlePoll policy;
    feed(policy, {2us, true, false}, 50);
    // A 3 ms period after 50 short ones must not even shorten the poll: the length stays at the
    // maximum.
    policy.ended(3ms, false, false);
    EXPECT_EQ(policy.poll_length(), IdlePoll::max_poll);
}

TEST(IdlePollTest, SlotsAreHeldByAtMostTheirLimit) {
    PollSlots slots(2);
    EXPECT_TRUE(slots.try_take());
    EXPECT_TRUE(slots.try_take());
    EXPECT_FALSE(slots.try_take());
    // One slot given back lets exactly one more take succeed.
    slots.give_back();
    EXPECT_TRUE(slots.try_take());
}

TEST(IdlePollTest, AFewWorkersPollAtOnce) {
    // One and four workers both get two slots and fifteen get four: in these samples the limit
    // grows more slowly than the worker count.
    EXPECT_EQ(PollSlots::limit_for(1), 2u);
    EXPECT_EQ(PollSlots::limit_for(4), 2u);
    EXPECT_EQ(PollSlots::limit_for(15), 4u);
}

// User plus system time of all threads of the process, so the workers' polling is counted. Only
// the difference of two readings means anything here.
std::chrono::microseconds process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto to_us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return to_us(usage.ru_utime) + to_us(usage.ru_stime);
}

TEST(IdlePollTest, AnIdleRuntimeUsesNoCpuAfterBusyWork) {
    runtime::Runtime rt(4);
    // Ping-pong across workers teaches the workers to poll.
    rt.block_on([]() -> runtime_test::awaitable<void> {
        // With one message under way at a time, each side waits for the other in every round,
        // which gives many short idle periods.
        auto [to_echo, echo_rx] = runtime::mpsc::bounded<int>(1);
        auto [to_main, main_rx] = runtime::mpsc::bounded<int>(1);
        auto echo = runtime::spawn_balanced(
            [rx = std::move(echo_rx), tx = std::move(to_main)]() mutable -> runtime_test::awaitable<void> {
                while (auto value = co_await rx.recv()) {
                    (void)co_await tx.send(*value);
                }
            });
        // Held in an optional so that reset() can drop the only sender. That ends the echo loop;
        // without it the join below would wait for ever.
        std::optional sender(std::move(to_echo));
        for (int i = 0; i < 2000; ++i) {
            (void)co_await sender->send(i);
            (void)co_await main_rx.recv();
        }
        sender.reset();
        (void)co_await echo.join();
    });
    std::this_thread::sleep_for(50ms);  // the last polls run out
    // Read after the pause, so that the CPU time of the ping-pong itself is left out.
    const auto before = process_cpu();
    std::this_thread::sleep_for(500ms);
    // Polling workers would burn 4 x 500 ms; sleeping ones next to nothing.
    EXPECT_LT(process_cpu() - before, 100ms);
}

}  // namespace
