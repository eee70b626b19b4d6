/*
 * Exercises the bounded and unbounded channels of runtime::mpsc while tasks are aborted, timed out
 * or dropped in the middle of a send or receive. Spawned tasks hold one end, the test drives the
 * other, and then messages and freed slots are accounted for: each value is received, still queued
 * or handed back in an error, and a slot passes to the next waiting sender. Tests that need a
 * fixed order use one worker and yield_now, while those that look for races use several workers
 * and repeat.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;
namespace mpsc = runtime::mpsc;

TEST(MpscTest, AbortedReceiveLeavesTheMessageForTheNextOne) {
    runtime::Runtime rt(2);
    auto [tx, rx] = mpsc::unbounded<int>();
    std::atomic<bool> waiting = false;
    auto receiver = runtime::spawn(rt, [&]() -> awaitable<void> {
        // Set just before the receive, so the abort may come before the task waits or during the
        // wait. Both must end the same way.
        waiting = true;
        co_await rx.recv();
        ADD_FAILURE() << "the receive must not complete";
    });
    while (!waiting) std::this_thread::yield();
    receiver.abort();
    // The join must come first: after it the task no longer uses rx, and the test may read from
    // it.
    ASSERT_TRUE(receiver.blocking_join().error().is_cancelled());
    ASSERT_TRUE(tx.send(7));
    // The value was sent after the abort, so it is found here only if the dead receive left no
    // claim on it.
    auto next = rx.try_recv();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 7);
}

TEST(MpscTest, AbortRacingDeliveriesLosesNothing) {
    // Every message is either counted by the receiving task or still queued.
    for (int round = 0; round < 50; ++round) {
        runtime::Runtime rt(3);
        auto [tx, rx] = mpsc::unbounded<int>();
        std::atomic<int> received = 0;
        auto receiver = runtime::spawn(rt, [&]() -> awaitable<void> {
            while (auto message = co_await rx.recv()) {
                ++received;
            }
        });
        constexpr int total = 200;
        for (int i = 0; i < total; ++i) {
            ASSERT_TRUE(tx.send(i));
            // The abort comes three messages later in each round: after message 0 in round 0 and
            // after message 147 in round 49. That is below 200, so every round has sends on both
            // sides of it.
            if (i == round * 3) receiver.abort();
        }
        // Once joined, the task changes neither the count nor the queue, so the rest can be
        // drained and the two numbers added.
        receiver.blocking_join();
        int left = 0;
        while (rx.try_recv()) ++left;
        EXPECT_EQ(received + left, total) << "round " << round;
    }
}

TEST(MpscTest, LastSenderGoneEndsTheStreamAfterTheQueue) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<std::vector<int>> {
        auto [tx, rx] = mpsc::bounded<int>(8);
        // The second sender keeps the channel open when the first is dropped below. It later moves
        // into the writer task, whose end drops the last one.
        auto copy = tx;
        std::vector<int> seen;
        co_await tx.send(1);
        co_await copy.send(2);
        { auto dropped = std::move(tx); }
        EXPECT_EQ(rx.try_recv().value(), 1);
        co_await copy.send(3);
        auto writer = runtime::spawn([sender = std::move(copy)]() mutable -> awaitable<void> {
            // The pause lets the loop below drain 2 and 3 and find the queue empty while a sender
            // still lives, which must make it wait and not end.
            co_await runtime::sleep(std::chrono::milliseconds(10));
            co_await sender.send(4);
        });
        while (auto message = co_await rx.recv()) {
            seen.push_back(*message);
        }
        // With no sender left, an empty queue reports Disconnected and not Empty.
        EXPECT_EQ(rx.try_recv().error().kind(), mpsc::TryRecvError::Kind::Disconnected);
        co_return seen;
    });
    // The 1 is missing because try_recv took it before the loop started.
    EXPECT_EQ(result.value(), (std::vector<int>{2, 3, 4}));
}

TEST(MpscTest, SendToAGoneReceiverFailsAtOnceWithTheValue) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = mpsc::bounded<std::string>(1);
        auto [utx, urx] = mpsc::unbounded<std::string>();
        EXPECT_FALSE(tx.is_closed());
        {
            // Moving the receivers into locals destroys them at the end of the block, which closes
            // both channels.
            auto gone = std::move(rx);
            auto gone_too = std::move(urx);
        }
        EXPECT_TRUE(tx.is_closed());
        auto sent = co_await tx.send("kept");
        EXPECT_FALSE(sent);
        // The error owns the refused value. into_value() is called on an rvalue and moves it out,
        // so the caller loses nothing.
        EXPECT_EQ(std::move(sent.error()).into_value(), "kept");
        auto tried = tx.try_send("again");
        EXPECT_EQ(tried.error().kind(), mpsc::TrySendError<std::string>::Kind::Closed);
        auto unbounded_sent = utx.send("too");
        EXPECT_EQ(unbounded_sent.error().value(), "too");
        co_await tx.closed();  // already closed: completes
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(MpscTest, BoundedSendWaitsForRoomAndFailsWhenTheReceiverGoes) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = mpsc::bounded<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_EQ(tx.try_send(2).error().kind(), mpsc::TrySendError<int>::Kind::Full);
        std::atomic<bool> second_sent = false;
        auto writer = runtime::spawn([&]() -> awaitable<bool> {
            auto sent = co_await tx.send(2);
            second_sent = true;
            co_return sent.has_value();
        });
        // The writer cannot finish while the queue is full.
        auto early = co_await runtime::select(writer, runtime::Sleep(std::chrono::milliseconds(50)));
        // Index 1 is the sleep, the second argument of the select. The writer's handle lost but is
        // still valid and is joined below.
        EXPECT_EQ(early.index(), 1u);
        EXPECT_FALSE(second_sent);
        // This receive frees the only slot, which lets the writer's send of 2 finish.
        EXPECT_EQ((co_await rx.recv()).value(), 1);
        EXPECT_TRUE((co_await writer.join()).value());
        EXPECT_EQ((co_await rx.recv()).value(), 2);

        // A waiting sender is told when the receiver goes.
        EXPECT_TRUE(tx.try_send(3));
        // Returns -1 if the send was accepted, so a result of 4 shows both that it failed and that
        // the value came back.
        auto blocked = runtime::spawn([&]() -> awaitable<int> {
            auto sent = co_await tx.send(4);
            co_return sent ? -1 : std::move(sent.error()).into_value();
        });
        // Gives the sender time to wait for room. Were the receiver gone first, the send would
        // fail with the same value.
        co_await runtime::sleep(std::chrono::milliseconds(10));
        { auto gone = std::move(rx); }
        EXPECT_EQ((co_await blocked.join()).value(), 4);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(MpscTest, AFreedSlotGoesToTheWaitingSenderNotToOneThatBargesIn) {
    // With one worker, nothing else runs between two suspensions of the main task, so the order
    // below is fixed.
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<std::vector<int>> {
        auto [tx, rx] = mpsc::bounded<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        auto waiting = runtime::spawn([tx]() mutable -> awaitable<void> { (void)co_await tx.send(2); });
        co_await runtime::yield_now();  // the spawned sender waits for room now
        std::vector<int> order;
        // Frees the slot while the waiting sender has not resumed yet, since the main task does
        // not suspend before its own try_send.
        order.push_back(rx.try_recv().value());
        // The freed slot is the waiting sender's: a sender that did not wait finds none.
        auto barging = tx.try_send(3);
        EXPECT_FALSE(barging);
        if (!barging) {
            EXPECT_EQ(barging.error().kind(), mpsc::TrySendError<int>::Kind::Full);
        }
        (void)co_await waiting.join();
        order.push_back(rx.try_recv().value());
        // Nobody waits any more, so this send finds the slot free. The order becomes 1, 2, 4, and
        // the refused 3 never shows up.
        EXPECT_TRUE(tx.try_send(4));
        order.push_back(rx.try_recv().value());
        co_return order;
    });
    EXPECT_EQ(result.value(), (std::vector<int>{1, 2, 4}));
}

TEST(MpscTest, ACancelledWaitingSendDropsItsValueAndLeavesTheQueue) {
    enum class Cancel { Abort, Timeout };
    for (Cancel cancel : {Cancel::Abort, Cancel::Timeout}) {
        runtime::Runtime rt(2);
        auto result = rt.block_on([cancel]() -> awaitable<bool> {
            auto [tx, rx] = mpsc::bounded<std::shared_ptr<int>>(1);
            EXPECT_TRUE(tx.try_send(std::make_shared<int>(1)));
            auto value = std::make_shared<int>(2);
            // Watches the value without owning it. Once it expires, neither the channel nor the
            // cancelled task still holds a copy.
            std::weak_ptr<int> watched = value;
            std::atomic<bool> waiting = false;
            auto cancelled = runtime::spawn([&, value = std::move(value)]() mutable -> awaitable<bool> {
                waiting = true;
                // The two ways differ in what the join gives: a timeout cancels only the send and
                // the task returns false, while an abort ends the task itself with a cancelled
                // error.
                if (cancel == Cancel::Timeout) {
                    auto sent = co_await runtime::timeout(std::chrono::milliseconds(20), tx.send(std::move(value)));
                    co_return sent.has_value();
                }
                (void)co_await tx.send(std::move(value));
                co_return true;
            });
            auto is_waiting = [&] { return waiting.load(); };
            const bool started = co_await eventually(is_waiting);
            EXPECT_TRUE(started);
            co_await runtime::sleep(std::chrono::milliseconds(5));  // queued behind the full channel
            // A sender queued behind the cancelled one gets the freed slot.
            auto behind = runtime::spawn([tx]() mutable -> awaitable<bool> {
                auto sent = co_await tx.send(std::make_shared<int>(3));
                co_return sent.has_value();
            });
            if (cancel == Cancel::Abort) cancelled.abort();
            // The cancelled send is finished before any slot is freed, so the receive below must
            // find only the sender behind it waiting.
            auto outcome = co_await cancelled.join();
            EXPECT_TRUE(cancel == Cancel::Abort ? !outcome && outcome.error().is_cancelled() : !*outcome);
            EXPECT_TRUE(watched.expired());
            auto first = co_await rx.recv();
            EXPECT_EQ(*first.value(), 1);
            auto behind_sent = co_await behind.join();
            EXPECT_TRUE(behind_sent.value());
            auto second = co_await rx.recv();
            EXPECT_EQ(*second.value(), 3);
            // Empty shows that the 2 never arrived. It is not Disconnected because tx is still
            // alive.
            EXPECT_EQ(rx.try_recv().error().kind(), mpsc::TryRecvError::Kind::Empty);
            co_return true;
        });
        EXPECT_TRUE(result.value()) << static_cast<int>(cancel);
    }
}

TEST(MpscTest, ASlotFreedForASenderAlreadyCancelledGoesToTheNext) {
    // One worker runs everything in order: the abort's signal runs before the
    // main task resumes, and the aborted sender's resumption after it.
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = mpsc::bounded<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        auto first = runtime::spawn([tx]() mutable -> awaitable<void> { (void)co_await tx.send(2); });
        auto second = runtime::spawn([tx]() mutable -> awaitable<bool> {
            auto sent = co_await tx.send(3);
            co_return sent.has_value();
        });
        co_await runtime::yield_now();
        co_await runtime::yield_now();  // both wait for room now, in spawn order
        first.abort();
        co_await runtime::yield_now();        // the first's wait is cancelled, it has not run yet
        EXPECT_EQ(rx.try_recv().value(), 1);  // the freed slot goes to the first
        // The join suspends the main task, so the aborted sender can resume and must give up the
        // slot it was just granted.
        auto aborted = co_await first.join();
        EXPECT_TRUE(!aborted && aborted.error().is_cancelled());
        // The time limit turns a lost slot into a failed check instead of a test that hangs.
        auto passed_on = co_await runtime::timeout(std::chrono::seconds(20), second.join());
        EXPECT_TRUE(passed_on && passed_on->value()) << "the slot the cancelled sender held was lost";
        EXPECT_EQ(rx.try_recv().value(), 3);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(MpscTest, SendsCancelledWhileSlotsFreeLoseNoSlotAndNoSentValue) {
    // Timeouts race the wake-ups of a one-slot channel: a send reported as
    // sent arrives, one reported as timed out does not, and a slot given to a
    // sender that timed out goes on to the next, so the plain sends at the
    // end all get through.
    runtime::Runtime rt(4);
    auto result = rt.block_on([]() -> awaitable<bool> {
        constexpr int senders = 6;
        constexpr int per_sender = 300;
        auto [tx, rx] = mpsc::bounded<int>(1);
        // Each task appends only to its own inner vector and the outer one keeps its size, so no
        // lock is needed. The main task reads them after the joins.
        std::vector<std::vector<int>> reported(senders);
        std::vector<runtime::JoinHandle<void>> tasks;
        for (int s = 0; s < senders; ++s) {
            tasks.push_back(runtime::spawn_balanced([&reported, s, tx]() mutable -> awaitable<void> {
                for (int k = 0; k < per_sender; ++k) {
                    // Every value is unique: sender 0 uses 0 to 299 and sender 5 uses 1500 to
                    // 1799. A lost or doubled message therefore shows in the comparison, and -1
                    // stays free as the end mark.
                    const int value = s * per_sender + k;
                    // The limits run from 30 µs for sender 0 to 130 µs for sender 5, so they
                    // expire at different moments.
                    auto sent = co_await runtime::timeout(std::chrono::microseconds(30 + 20 * s), tx.send(value));
                    // Two layers: the outer one says whether the time sufficed, the inner one
                    // whether the channel took the value. Only both together count as sent.
                    if (sent && *sent) reported[s].push_back(value);
                }
                auto end = co_await tx.send(-1);
                EXPECT_TRUE(end);
            }));
        }
        std::vector<int> received;
        int ends = 0;
        while (ends < senders) {
            auto next = co_await runtime::timeout(std::chrono::seconds(20), rx.recv());
            if (!next) {
                ADD_FAILURE() << "the senders stalled: a slot was lost";
                co_return false;
            }
            if (**next == -1) {
                ++ends;
            } else {
                received.push_back(**next);
            }
            // Pauses whenever the count is a multiple of 16, so that the single slot stays full
            // and some sends run into their timeouts.
            if (received.size() % 16 == 0) co_await runtime::sleep(std::chrono::microseconds(50));
        }
        for (auto& task : tasks) (void)co_await task.join();
        std::vector<int> expected;
        for (const auto& values : reported) expected.insert(expected.end(), values.begin(), values.end());
        // Values of different senders arrive interleaved, so both lists are sorted before they are
        // compared.
        std::sort(expected.begin(), expected.end());
        std::sort(received.begin(), received.end());
        EXPECT_EQ(ends, senders);
        EXPECT_EQ(received, expected);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(MpscTest, SendingIntoRoomStillLetsTheWorkersOtherTasksRun) {
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<bool> {
        // Room for 4096 messages and only 2048 sends: no send has to wait for a slot, so the other
        // task gets its turns only if send() gives way by itself.
        auto [tx, rx] = mpsc::bounded<int>(4096);
        std::atomic<bool> other_ran = false;
        auto other = runtime::spawn([&]() -> awaitable<void> {
            // Yielding first means that the task needs more than one turn before it sets the flag.
            co_await runtime::yield_now();
            other_ran = true;
        });
        for (int i = 0; i < 2048; ++i) {
            auto sent = co_await tx.send(i);
            EXPECT_TRUE(sent);
        }
        // Read before the join, which would let the other task run in any case and hide a send
        // that never yields.
        const bool ran = other_ran;
        (void)co_await other.join();
        co_return ran;
    });
    EXPECT_TRUE(result.value());
}

TEST(MpscTest, CloseRefusesSendsButKeepsTheQueue) {
    auto [tx, rx] = mpsc::unbounded<int>();
    ASSERT_TRUE(tx.send(1));
    // Closing from the receiving side refuses new messages at once, while the one already queued
    // can still be taken.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.try_recv().value(), 1);
    // The sender still exists here, but after close() nothing more can arrive, so the drained
    // queue reports Disconnected.
    EXPECT_EQ(rx.try_recv().error().kind(), mpsc::TryRecvError::Kind::Disconnected);
}

}  // namespace
