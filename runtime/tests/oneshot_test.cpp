/*
 * Checks the one-value channel whose sender and receiver are created as a pair. The tests send a
 * value from another task, or end one half and look at what the other half sees. A half is ended
 * by moving it into a local of a small block, which destroys it at the closing brace, or by
 * calling close on the receiver.
 */
#include <string>

#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

using namespace runtime_test;
namespace oneshot = runtime::oneshot;

TEST(OneshotTest, DeliversTheValue) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<std::string> {
        auto [tx, rx] = oneshot::channel<std::string>();
        runtime::spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
            co_await runtime::sleep(std::chrono::milliseconds(5));
            EXPECT_TRUE(tx.send("reply"));
        });
        co_return (co_await rx.recv()).value();
    });
    EXPECT_EQ(result.value(), "reply");
}

TEST(OneshotTest, SenderDroppedWithoutSendingIsAnError) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = oneshot::channel<int>();
        // With the sender alive and nothing sent, the error is Empty; the closed error is expected
        // only after the sender has gone.
        EXPECT_EQ(rx.try_recv().error().kind(), oneshot::TryRecvError::Kind::Empty);
        { auto gone = std::move(tx); }
        auto received = co_await rx.recv();
        EXPECT_FALSE(received);
        EXPECT_EQ(received.error().message(), "channel closed");
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(OneshotTest, SenderSeesTheReceiverGo) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = oneshot::channel<int>();
        EXPECT_FALSE(tx.is_closed());
        auto watcher = runtime::spawn([&]() -> awaitable<void> { co_await tx.closed(); });
        // The receiver still exists, so closed must not complete and the sleep at index 1 wins.
        // The watcher refers to tx and is joined below, before tx goes out of scope.
        auto early = co_await runtime::select(watcher, runtime::Sleep(std::chrono::milliseconds(20)));
        EXPECT_EQ(early.index(), 1u);
        { auto gone = std::move(rx); }
        EXPECT_TRUE((co_await watcher.join()).has_value());
        EXPECT_TRUE(tx.is_closed());
        auto sent = tx.send(11);
        EXPECT_FALSE(sent);
        // A failed send hands the value back as its error, so the caller gets the 11 again.
        EXPECT_EQ(sent.error(), 11);
        co_return true;
    });
    EXPECT_TRUE(result.value());
}

TEST(OneshotTest, ClosedSourceInASelect) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto [tx, rx] = oneshot::channel<int>();
        rx.close();
        // The receiver object is still alive here, so close alone has to make the source ready.
        // With an hour on the other branch, index 0 can only come from the close.
        auto r = co_await runtime::select(tx.closed_source(), runtime::Sleep(std::chrono::hours(1)));
        co_return r.index() == 0;
    });
    EXPECT_TRUE(result.value());
}

}  // namespace
