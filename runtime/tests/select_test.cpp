/*
 * Checks select, which awaits several sources and returns a variant whose index is the position of
 * the source that won. The main concern is the losers: a message, change or permit must stay with
 * a source that did not win, and a cancelled select must leave nothing behind. The tests show this
 * by counting everything that arrives, or by using the sources again afterwards.
 */
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;
namespace mpsc = runtime::mpsc;

TEST(SelectTest, NoMessageIsLostUnderSelect) {
    runtime::Runtime rt(4);
    constexpr int producers_per_channel = 3;
    constexpr int per_producer = 400;
    auto result = rt.block_on([]() -> awaitable<bool> {
        // The small capacities make producers wait for room, so the receivers meet suspended
        // senders as well as queued messages.
        auto [tx0, rx0] = mpsc::bounded<int>(2);
        auto [tx1, rx1] = mpsc::bounded<int>(5);
        auto [tx2, rx2] = mpsc::unbounded<int>();
        auto [tx3, rx3] = mpsc::unbounded<int>();
        for (int p = 0; p < producers_per_channel; ++p) {
            // Each producer owns a copy of the sender. The originals are dropped after the spawns,
            // so a channel ends once its three producers finish.
            runtime::spawn([tx = tx0]() mutable -> awaitable<void> {
                for (int i = 1; i <= per_producer; ++i) co_await tx.send(i);
            });
            runtime::spawn([tx = tx1]() mutable -> awaitable<void> {
                for (int i = 1; i <= per_producer; ++i) {
                    co_await tx.send(i);
                    if (i % 50 == 0) co_await runtime::sleep(std::chrono::milliseconds(1));
                }
            });
            runtime::spawn([tx = tx2]() mutable -> awaitable<void> {
                for (int i = 1; i <= per_producer; ++i) {
                    (void)tx.send(i);
                    if (i % 20 == 0) co_await runtime::yield_now();
                }
            });
            runtime::spawn([tx = tx3]() mutable -> awaitable<void> {
                for (int i = 1; i <= per_producer; ++i) {
                    (void)tx.send(i);
                    if (i % 100 == 0) co_await runtime::sleep(std::chrono::milliseconds(2));
                }
            });
        }
        { auto drop = std::make_tuple(std::move(tx0), std::move(tx1), std::move(tx2), std::move(tx3)); }

        std::int64_t counts[4] = {0, 0, 0, 0};
        std::int64_t sums[4] = {0, 0, 0, 0};
        bool ended[4] = {false, false, false, false};
        int timer_wins = 0;
        runtime::Interval ticks(std::chrono::microseconds(300));
        while (!(ended[0] && ended[1] && ended[2] && ended[3])) {
            // The two short timers often win while the receivers are waiting, so receive waits are
            // abandoned again and again. A message taken by an abandoned wait would be missing
            // from the totals below.
            auto r = co_await runtime::select(rx0, rx1, rx2, rx3, ticks,
                                              runtime::Sleep(std::chrono::microseconds(200)));
            auto note = [&](std::size_t i, const std::optional<int>& message) {
                if (message) {
                    ++counts[i];
                    sums[i] += *message;
                } else {
                    // An empty message means that the channel has ended. Its receiver stays in the
                    // select while the others go on, and setting the flag again changes nothing.
                    ended[i] = true;
                }
            };
            switch (r.index()) {
                case 0: note(0, std::get<0>(r)); break;
                case 1: note(1, std::get<1>(r)); break;
                case 2: note(2, std::get<2>(r)); break;
                case 3: note(3, std::get<3>(r)); break;
                default: ++timer_wins; break;
            }
        }
        // For each channel this is 3 * (400 * 401 / 2) = 240600, over 1200 messages. The sum would
        // catch one message lost and another delivered twice, which the count alone can miss.
        const std::int64_t expected_sum = producers_per_channel * (per_producer * (per_producer + 1) / 2);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(counts[i], producers_per_channel * per_producer) << "channel " << i;
            EXPECT_EQ(sums[i], expected_sum) << "channel " << i;
        }
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(SelectTest, EveryReadySourceGetsItsTurn) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx_a, rx_a] = mpsc::unbounded<int>();
        auto [tx_b, rx_b] = mpsc::unbounded<int>();
        for (int i = 0; i < 400; ++i) {
            (void)tx_a.send(i);
            (void)tx_b.send(i);
        }
        int firsts[2] = {0, 0};
        // There are as many selects as messages in one channel, so neither receiver can run empty
        // before the last select, however uneven the picks are.
        for (int i = 0; i < 400; ++i) {
            auto r = co_await runtime::select(rx_a, rx_b);
            ++firsts[r.index()];
        }
        // Both always ready: a fair start picks each about half the time.
        EXPECT_GT(firsts[0], 100);
        EXPECT_GT(firsts[1], 100);
        // 800 messages were queued and 400 selects took one each, so 400 must be left; fewer would
        // mean that the losing side had lost messages.
        EXPECT_EQ(rx_a.len() + rx_b.len(), 400u);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(SelectTest, SelectsOverEveryKindOfSource) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [otx, orx] = runtime::oneshot::channel<int>();
        auto [wtx, wrx] = runtime::watch::channel<int>(0);
        runtime::Notify notify;
        auto job = runtime::spawn([]() -> awaitable<int> {
            co_await runtime::sleep(std::chrono::milliseconds(5));
            co_return 9;
        });

        // Only the job can finish here: nothing was sent on the oneshot, the watch still has its
        // initial value, which does not count as a change, and the notify has no permit.
        auto first = co_await runtime::select(orx, wrx, notify, job);
        EXPECT_EQ(first.index(), 3u);
        EXPECT_EQ(std::get<3>(first).value(), 9);

        (void)wtx.send(1);
        // The hour-long sleep takes the last position so that a missed event shows up as a stall
        // and not as a quick wrong answer.
        auto second = co_await runtime::select(orx, wrx, notify, runtime::Sleep(std::chrono::hours(1)));
        EXPECT_EQ(second.index(), 1u);

        notify.notify_one();
        // The previous select used up the watch's change, so the same receiver is quiet again and
        // only the new permit is ready.
        auto third = co_await runtime::select(orx, wrx, notify, runtime::Sleep(std::chrono::hours(1)));
        EXPECT_EQ(third.index(), 2u);

        (void)otx.send(5);
        auto fourth = co_await runtime::select(orx, wrx, notify, runtime::Sleep(std::chrono::hours(1)));
        EXPECT_EQ(fourth.index(), 0u);
        EXPECT_EQ(std::get<0>(fourth).value(), 5);

        // The oneshot is left out because its single value has been taken. The watch and the
        // notify must have nothing left either, so the 5 ms timer wins.
        auto fifth = co_await runtime::select(wrx, notify, runtime::Sleep(std::chrono::milliseconds(5)));
        EXPECT_EQ(fifth.index(), 2u);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(SelectTest, CancelledSelectTakesNothing) {
    runtime::Runtime rt(2);
    // The channel and the notify live outside the task, so they outlast the abort and can be
    // examined afterwards.
    auto [tx, rx] = mpsc::unbounded<int>();
    runtime::Notify notify;
    std::atomic<bool> waiting = false;
    auto waiter = runtime::spawn(rt, [&]() -> awaitable<void> {
        // The flag is set just before the select, so the abort may arrive before or after the task
        // has parked on its sources. Both must end in cancellation.
        waiting = true;
        co_await runtime::select(rx, notify, runtime::Sleep(std::chrono::hours(1)));
        ADD_FAILURE() << "nothing was ready";
    });
    while (!waiting) std::this_thread::yield();
    waiter.abort();
    ASSERT_TRUE(waiter.blocking_join().error().is_cancelled());
    // The aborted select must have left the notify's queue; a waiter still counted there could
    // swallow a later wake-up.
    EXPECT_EQ(notify.waiter_count(), 0u);
    ASSERT_TRUE(tx.send(3));
    // The value is sent after the abort and must still be in the channel, which shows that no
    // leftover receive took it.
    EXPECT_EQ(rx.try_recv().value(), 3);
}

}  // namespace
