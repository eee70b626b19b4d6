// The buffer arena's queue gauge as the collector sees it.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "async_fixed_arena/arena.hpp"
#include "metrics_collector/metrics.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "testkit/require.hpp"
#include "testkit/stand_in_collector.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using async_fixed_arena::Arena;
using boost::asio::awaitable;

// Two takes wait for the only chunk: one gives up, the other gets it.
awaitable<void> wait_twice_then_give_up_once(std::shared_ptr<Arena> arena) {
    // Holds the only chunk, so that both takes below have to wait.
    auto held = arena->try_take_chunk();
    auto getter = runtime::spawn([arena]() -> awaitable<void> { auto chunk = co_await arena->take_chunk(); });
    // The getter must be waiting before the quitter is spawned, which makes the gauge pass through
    // 1 and then 2.
    while (arena->waiting() != 1) {
        co_await runtime::sleep(std::chrono::milliseconds(1));
    }
    auto quitter = runtime::spawn([arena]() -> awaitable<void> { auto chunk = co_await arena->take_chunk(); });
    while (arena->waiting() != 2) {
        co_await runtime::sleep(std::chrono::milliseconds(1));
    }
    // Aborted while the chunk is still held, so the quitter ends by cancellation and not by
    // getting it; the gauge falls from 2 to 1.
    quitter.abort();
    auto quit = co_await quitter.join();
    EXPECT_TRUE(!quit.has_value() && quit.error().is_cancelled());
    // Only now can the getter finish, which takes the gauge from 1 to 0.
    held.reset();
    auto got = co_await getter.join();
    EXPECT_TRUE(got.has_value());
}

TEST(ArenaQueueGauge, RisesWithEveryWaitingTakeAndFallsWhenATakeEndsEitherWay) {
    auto dir = testkit::require(testkit::TempDir::create("arena-gauge"));
    auto collector = testkit::require(testkit::StandInCollector::start((dir.path() / "c.sock").string(), dir.path()));
    // Has to come before the arena is used: samples written while no address is set are dropped.
    metrics_collector::set_collector_config(
        testkit::require(metrics_collector::parse_domain_socket_address(collector.address())));

    runtime::Runtime rt(1);
    auto arena = testkit::require(Arena::create(8, 1));
    ASSERT_TRUE(rt.block_on(wait_twice_then_give_up_once(arena)).has_value());
    rt.shutdown(std::chrono::seconds(5));

    const std::uint64_t gauge = metrics_collector::metric_id_hash("async-fixed-arena.queue");
    const auto values = [&] {
        std::vector<std::uint64_t> seen;
        for (const auto& sample : collector.samples()) {
            // Kind 1 is MetricKind::Set, so each value kept is a whole gauge reading and not a
            // change to add up.
            if (sample.id == gauge && sample.kind == 1) {
                seen.push_back(sample.value);
            }
        }
        return seen;
    };
    // Samples travel through a shared-memory ring, so their arrival is awaited; the comparison
    // below needs all four.
    ASSERT_TRUE(collector.wait_for([&](auto&) { return values().size() == 4; }));
    EXPECT_EQ(values(), (std::vector<std::uint64_t>{1, 2, 1, 0}));
    // Samples carry only the id; the name comes separately, in the Meta that a connection sends
    // before its samples.
    EXPECT_TRUE(collector.meta_named("async-fixed-arena.queue").has_value());
}

}  // namespace
