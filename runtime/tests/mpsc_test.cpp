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
        waiting = true;
        co_await rx.recv();
        ADD_FAILURE() << "the receive must not complete";
    });
    while (!waiting) std::this_thread::yield();
    receiver.abort();
    ASSERT_TRUE(receiver.blocking_join().error().is_cancelled());
    ASSERT_TRUE(tx.send(7));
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
            if (i == round * 3) receiver.abort();
        }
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
        auto copy = tx;
        std::vector<int> seen;
        co_await tx.send(1);
        co_await copy.send(2);
        { auto dropped = std::move(tx); }
        EXPECT_EQ(rx.try_recv().value(), 1);
        co_await copy.send(3);
        auto writer = runtime::spawn([sender = std::move(copy)]() mutable -> awaitable<void> {
            co_await runtime::sleep(std::chrono::milliseconds(10));
            co_await sender.send(4);
        });
        while (auto message = co_await rx.recv()) {
            seen.push_back(*message);
        }
        EXPECT_EQ(rx.try_recv().error().kind(), mpsc::TryRecvError::Kind::Disconnected);
        co_return seen;
    });
    EXPECT_EQ(result.value(), (std::vector<int>{2, 3, 4}));
}

TEST(MpscTest, SendToAGoneReceiverFailsAtOnceWithTheValue) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = mpsc::bounded<std::string>(1);
        auto [utx, urx] = mpsc::unbounded<std::string>();
        EXPECT_FALSE(tx.is_closed());
        {
            auto gone = std::move(rx);
            auto gone_too = std::move(urx);
        }
        EXPECT_TRUE(tx.is_closed());
        auto sent = co_await tx.send("kept");
        EXPECT_FALSE(sent);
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
        EXPECT_EQ(early.index(), 1u);
        EXPECT_FALSE(second_sent);
        EXPECT_EQ((co_await rx.recv()).value(), 1);
        EXPECT_TRUE((co_await writer.join()).value());
        EXPECT_EQ((co_await rx.recv()).value(), 2);

        // A waiting sender is told when the receiver goes.
        EXPECT_TRUE(tx.try_send(3));
        auto blocked = runtime::spawn([&]() -> awaitable<int> {
            auto sent = co_await tx.send(4);
            co_return sent ? -1 : std::move(sent.error()).into_value();
        });
        co_await runtime::sleep(std::chrono::milliseconds(10));
        { auto gone = std::move(rx); }
        EXPECT_EQ((co_await blocked.join()).value(), 4);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(MpscTest, AFreedSlotGoesToTheWaitingSenderNotToOneThatBargesIn) {
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<std::vector<int>> {
        auto [tx, rx] = mpsc::bounded<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        auto waiting = runtime::spawn([tx]() mutable -> awaitable<void> { (void)co_await tx.send(2); });
        co_await runtime::yield_now();  // the spawned sender waits for room now
        std::vector<int> order;
        order.push_back(rx.try_recv().value());
        // The freed slot is the waiting sender's: a sender that did not wait finds none.
        auto barging = tx.try_send(3);
        EXPECT_FALSE(barging);
        if (!barging) {
            EXPECT_EQ(barging.error().kind(), mpsc::TrySendError<int>::Kind::Full);
        }
        (void)co_await waiting.join();
        order.push_back(rx.try_recv().value());
        EXPECT_TRUE(tx.try_send(4));
        order.push_back(rx.try_recv().value());
        co_return order;
    });
    EXPECT_EQ(result.value(), (std::vector<int>{1, 2, 4}));
}

TEST(MpscTest, CloseRefusesSendsButKeepsTheQueue) {
    auto [tx, rx] = mpsc::unbounded<int>();
    ASSERT_TRUE(tx.send(1));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error().kind(), mpsc::TryRecvError::Kind::Disconnected);
}

}  // namespace
