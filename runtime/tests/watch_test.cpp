/*
 * Tests a channel that keeps only its latest value, with a version that tells each receiver
 * whether it has seen it. changed() and borrow_and_update() mark the current version as seen. The
 * tests also cover what each end learns once the other is gone.
 */
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;
namespace watch = runtime::watch;

TEST(WatchTest, ChangedSeesEachNewVersionOnce) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = watch::channel<int>(1);
        EXPECT_EQ(*rx.borrow(), 1);
        EXPECT_FALSE(rx.has_changed().value());  // the initial value counts as seen

        EXPECT_TRUE(tx.send(2));
        EXPECT_TRUE(tx.send(3));  // two sends before a look: one change
        EXPECT_TRUE(rx.has_changed().value());
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(*rx.borrow(), 3);
        // Version 3 has been seen and nothing newer exists, so the sleep at index 1 must win.
        auto again = co_await runtime::select(rx, runtime::Sleep(std::chrono::milliseconds(20)));
        EXPECT_EQ(again.index(), 1u);

        auto waiter = runtime::spawn([&]() -> awaitable<int> {
            co_await rx.changed();
            co_return *rx.borrow_and_update();
        });
        // Gives the waiter time to park in changed(), so that the update has to wake it; 3 + 10
        // then gives 13.
        co_await runtime::sleep(std::chrono::milliseconds(5));
        tx.send_modify([](int& v) { v += 10; });
        EXPECT_EQ((co_await waiter.join()).value(), 13);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(WatchTest, EachReceiverKeepsItsOwnVersion) {
    auto [tx, rx] = watch::channel<int>(0);
    auto late = tx.subscribe();
    ASSERT_TRUE(tx.send(5));
    // The copy takes over the version rx has seen, which predates the 5, so the value is new to
    // both. Reading it through the copy must not mark it for rx.
    auto copy = rx;
    EXPECT_TRUE(copy.has_changed().value());
    EXPECT_EQ(*copy.borrow_and_update(), 5);
    EXPECT_FALSE(copy.has_changed().value());
    EXPECT_TRUE(rx.has_changed().value());
    EXPECT_TRUE(late.has_changed().value());
    EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(WatchTest, SenderGoneEndsChanged) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = watch::channel<int>(0);
        EXPECT_TRUE(tx.send(1));
        { auto gone = std::move(tx); }
        EXPECT_TRUE(co_await rx.changed());  // the last value is still new
        auto ended = co_await rx.changed();
        EXPECT_FALSE(ended);
        EXPECT_EQ(*rx.borrow(), 1);
        // With the sender gone and nothing unseen, has_changed() gives an error instead of false,
        // although the last value can still be borrowed.
        EXPECT_FALSE(rx.has_changed());
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(WatchTest, SenderSeesEveryReceiverGo) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = watch::channel<int>(0);
        auto second = rx;
        auto closed = runtime::spawn([&]() -> awaitable<void> { co_await tx.closed(); });
        { auto gone = std::move(rx); }
        // One receiver is left, so closed() must still be waiting. The handle is passed as an
        // lvalue and can be joined later.
        auto early = co_await runtime::select(closed, runtime::Sleep(std::chrono::milliseconds(20)));
        EXPECT_EQ(early.index(), 1u);
        EXPECT_FALSE(tx.is_closed());
        { auto gone = std::move(second); }
        EXPECT_TRUE((co_await closed.join()).has_value());
        auto sent = tx.send(4);
        EXPECT_FALSE(sent);
        EXPECT_EQ(sent.error().value(), 4);
        // Returning 0 also shows that the refused 4 was never stored.
        EXPECT_EQ(tx.send_replace(6), 0);  // stores even without receivers
        EXPECT_EQ(*tx.borrow(), 6);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

}  // namespace
