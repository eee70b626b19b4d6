// The primary watch over a stand-in node, and the down receiver over a watch channel.
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rest_stand_in.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/cluster/patroni.hpp"
#include "testkit/require.hpp"

namespace servers_pool::cluster {
namespace {

using namespace std::chrono_literals;
using config::PatroniNode;
using testing::RestStandIn;
using testing::run_in_runtime;
using testing::StandInBehaviour;

const server::Address primary_address = server::Address::tcp("127.0.0.1", 5001);

PatroniNode primary_node(const RestStandIn& nodes) {
    return PatroniNode{primary_address, testkit::require(config::RestUrl::parse(nodes.url(0)))};
}

// Waits until the node has been asked `count` times (at most `limit`).
boost::asio::awaitable<bool> asked(const testing::StandInNode& node, std::size_t count, runtime::Duration limit) {
    const auto deadline = runtime::Clock::now() + limit;
    while (node.request_count() < count) {
        if (runtime::Clock::now() >= deadline) {
            co_return false;
        }
        co_await runtime::sleep(10ms);
    }
    co_return true;
}

TEST(MasterWatch, ChecksAtOnceThenEveryIntervalAndReportsA503AtOnce) {
    logging::LogCapture log(logging::Level::Warn);
    std::vector<StandInBehaviour> behaviours{{.status = 200}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        {
            // With a long interval, a check soon after the start can only be the first tick's.
            auto watched = co_await start_master_watch(primary_node(nodes), config_reader::Duration::from_secs(30));
            const bool checked_at_once = co_await asked(nodes.node(0), 1, 10s);
            EXPECT_TRUE(checked_at_once);
        }
        const std::size_t first_watch = nodes.node(0).request_count();
        const auto started = runtime::Clock::now();
        auto watched = co_await start_master_watch(primary_node(nodes), config_reader::Duration::from_millis(600));
        EXPECT_EQ(watched.primary, primary_address);
        EXPECT_EQ(watched.down.primary(), primary_address);
        const bool checked_thrice = co_await asked(nodes.node(0), first_watch + 3, 10s);
        EXPECT_TRUE(checked_thrice);
        EXPECT_GE(runtime::Clock::now() - started, 1200ms);  // ticks at 0, 600 and 1200 ms

        nodes.node(0).set_status(503);
        const auto outcome = co_await watched.down.wait_master_down();
        EXPECT_EQ(outcome, MasterWatchOutcome::Down);
        EXPECT_FALSE(watched.down.primary());
        // The task has ended: no further checks.
        const std::size_t asked_so_far = nodes.node(0).request_count();
        co_await runtime::sleep(1300ms);
        EXPECT_EQ(nodes.node(0).request_count(), asked_so_far);
        // Nothing is held any more: completes at once.
        const auto first = co_await watched.down.wait_master_down();
        EXPECT_EQ(first, MasterWatchOutcome::Down);
    });
    EXPECT_EQ(log.count_containing("127.0.0.1:5001 is no longer a master"), 1u);
}

TEST(MasterWatch, ACheckLongerThanHalfTheIntervalIsALoss) {
    logging::LogCapture log(logging::Level::Warn);
    // The answer would come long after the next tick.
    std::vector<StandInBehaviour> behaviours{{.status = 200, .delay = 30s}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const auto started = runtime::Clock::now();
        auto watched = co_await start_master_watch(primary_node(nodes), config_reader::Duration::from_secs(4));
        const auto outcome = co_await watched.down.wait_master_down();
        EXPECT_EQ(outcome, MasterWatchOutcome::Down);
        // Not before half of the interval; the loss is the first check's
        // (the log names its 2 s limit), with no second check started.
        EXPECT_GE(runtime::Clock::now() - started, 2s);
        EXPECT_EQ(nodes.node(0).request_count(), 1u);
    });
    EXPECT_TRUE(log.contains("Unable to check if a node is a master: Request to"));
    EXPECT_TRUE(log.contains("timed out after 2s"));
}

TEST(MasterWatch, DroppingTheDownReceiverEndsTheTask) {
    std::vector<StandInBehaviour> behaviours{{.status = 200}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        {
            auto watched = co_await start_master_watch(primary_node(nodes), config_reader::Duration::from_millis(300));
            const bool checked_twice = co_await asked(nodes.node(0), 2, 10s);
            EXPECT_TRUE(checked_twice);
        }
        // A check already under way (bounded by 150 ms) may still arrive.
        co_await runtime::sleep(1s);
        const std::size_t asked_so_far = nodes.node(0).request_count();
        co_await runtime::sleep(1500ms);  // five intervals
        EXPECT_EQ(nodes.node(0).request_count(), asked_so_far);
    });
}

TEST(DownReceiver, AnotherAddressIsALossTheSameIsNotAndAClosedWatchKeepsThePrimary) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        const server::Address other = server::Address::tcp("127.0.0.1", 5002);
        {
            auto [sender, receiver] = runtime::watch::channel<MasterWatchValue>(primary_address);
            DownReceiver down(primary_address, std::move(receiver));
            sender.send_replace(primary_address);  // a new version of the same primary is no loss
            auto waiting = runtime::spawn(
                [&]() -> boost::asio::awaitable<MasterWatchOutcome> { co_return co_await down.wait_master_down(); });
            co_await runtime::sleep(100ms);
            EXPECT_FALSE(waiting.is_finished());
            sender.send_replace(other);
            auto outcome = co_await waiting.join();
            EXPECT_TRUE(outcome && *outcome == MasterWatchOutcome::Down);
            EXPECT_FALSE(down.primary());
        }
        {
            auto [sender, receiver] = runtime::watch::channel<MasterWatchValue>(primary_address);
            DownReceiver down(primary_address, std::move(receiver));
            std::optional<MasterWatchSender> closing(std::move(sender));
            closing.reset();
            const auto closed = co_await down.wait_master_down();
            EXPECT_EQ(closed, MasterWatchOutcome::Closed);
            EXPECT_EQ(down.primary(), primary_address);
        }
        {
            // A sender that publishes the loss and goes is seen as the loss.
            auto [sender, receiver] = runtime::watch::channel<MasterWatchValue>(primary_address);
            DownReceiver down(primary_address, std::move(receiver));
            std::optional<MasterWatchSender> closing(std::move(sender));
            closing->send_replace(std::nullopt);
            closing.reset();
            const auto lost = co_await down.wait_master_down();
            EXPECT_EQ(lost, MasterWatchOutcome::Down);
        }
    });
}

}  // namespace
}  // namespace servers_pool::cluster
