#include "async_fixed_arena/arena.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

// A failed allocation gives a null pointer under the sanitizers too, as it
// does without them.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using async_fixed_arena::Arena;
using async_fixed_arena::ArenaBuilder;
using async_fixed_arena::ArenaChunk;
using async_fixed_arena::ArenaError;
using async_fixed_arena::ChunksCount;
using async_fixed_arena::TotalSize;
using boost::asio::awaitable;

class ArenaTest : public ::testing::Test {
protected:
    logging::LogCapture log_{logging::Level::Info};
    const std::shared_ptr<logging::MemorySink>& sink_ = log_.sink();
};

TEST_F(ArenaTest, DefaultSettingsGiveTheDocumentedArena) {
    auto arena = async_fixed_arena::build_arena(ArenaBuilder{});
    ASSERT_TRUE(arena.has_value());
    EXPECT_EQ((*arena)->chunks_count(), 3150U);
    EXPECT_EQ((*arena)->chunk_size(), 66560U);
    EXPECT_EQ(sink_->lines(),
              std::vector<std::string>{"[INFO] [async_fixed_arena] Allocated 3150 chunks of size = 65 KB each, "
                                       "199.951171875 MB in total\n"});
}

TEST_F(ArenaTest, ChunksCountWins) {
    auto arena = async_fixed_arena::build_arena(ArenaBuilder{65536, ChunksCount{2}});
    ASSERT_TRUE(arena.has_value());
    EXPECT_EQ(sink_->lines(),
              std::vector<std::string>{
                  "[INFO] [async_fixed_arena] Allocated 2 chunks of size = 64 KB each, 128 KB in total\n"});
}

TEST_F(ArenaTest, SettingsThatCannotBuild) {
    struct Case {
        ArenaBuilder settings;
        ArenaError::Kind kind;
    };
    const Case cases[] = {
        {ArenaBuilder{0, ChunksCount{4}}, ArenaError::Kind::ZeroChunkSize},
        {ArenaBuilder{0, TotalSize{4096}}, ArenaError::Kind::ZeroChunkSize},
        {ArenaBuilder{4096, TotalSize{4095}}, ArenaError::Kind::ZeroChunksCount},
        {ArenaBuilder{4096, ChunksCount{0}}, ArenaError::Kind::ZeroChunksCount},
        {ArenaBuilder{1ULL << 32, ChunksCount{1ULL << 31}}, ArenaError::Kind::Layout},
        {ArenaBuilder{1ULL << 63, ChunksCount{2}}, ArenaError::Kind::Layout},
    };
    for (const auto& c : cases) {
        auto arena = async_fixed_arena::build_arena(c.settings);
        ASSERT_FALSE(arena.has_value());
        EXPECT_EQ(arena.error().kind(), c.kind);
    }
    EXPECT_EQ(ArenaError(ArenaError::Kind::Layout).message(), "Can't make layout for the storage");
    EXPECT_EQ(ArenaError(ArenaError::Kind::Allocation).message(), "Can't allocate storage");
    // Nothing was allocated, so nothing claims it was.
    EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(ArenaTest, ChunksComeInAddressOrderThenInGiveBackOrder) {
    auto arena = *Arena::create(16, 3);
    std::vector<ArenaChunk> chunks;
    for (int i = 0; i < 3; ++i) {
        chunks.push_back(*arena->try_take_chunk());
    }
    EXPECT_EQ(chunks[1].data(), chunks[0].data() + 16);
    EXPECT_EQ(chunks[2].data(), chunks[0].data() + 32);
    EXPECT_EQ(chunks[0].size(), 16U);
    EXPECT_FALSE(arena->try_take_chunk().has_value());

    std::byte* const second = chunks[1].data();
    std::byte* const first = chunks[0].data();
    chunks.erase(chunks.begin() + 1);  // gives back the second
    chunks.erase(chunks.begin());      // then the first
    auto a = arena->try_take_chunk();
    auto b = arena->try_take_chunk();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->data(), second);
    EXPECT_EQ(b->data(), first);
}

TEST_F(ArenaTest, StorageOutlivesTheBuilderWhileChunksAreOut) {
    std::optional<ArenaChunk> chunk;
    {
        auto arena = *Arena::create(8, 1);
        chunk = arena->try_take_chunk();
    }
    // The arena is kept alive by the chunk alone; writing into it is fine.
    std::fill(chunk->bytes().begin(), chunk->bytes().end(), std::byte{0x5a});
    chunk.reset();
}

TEST_F(ArenaTest, TheLastChunkBackEndsAnArenaWhoseOwnersAreGone) {
    // Chunks taken and given back on workers and off them, in every order,
    // after the last owner went: the arena goes with the last one (a leak or
    // a use after free shows under the sanitizers).
    runtime::Runtime rt(2);
    auto arena = *Arena::create(8, 4);
    std::vector<ArenaChunk> held;
    auto result = rt.block_on([&]() -> awaitable<void> {
        auto chunk = co_await arena->take_chunk();
        chunk = co_await arena->take_chunk();  // the first goes back into this worker's cache
        held.push_back(std::move(chunk));
        held.push_back(co_await arena->take_chunk());  // from the cache
    });
    ASSERT_TRUE(result);
    held.push_back(*arena->try_take_chunk());
    arena.reset();
    auto last = std::move(held.back());
    held.pop_back();
    auto on_worker = rt.block_on([&]() -> awaitable<void> {
        held.clear();
        co_return;
    });
    ASSERT_TRUE(on_worker);
    std::fill(last.bytes().begin(), last.bytes().end(), std::byte{0x5a});
}

TEST_F(ArenaTest, OneChunkWakesThreeWaitersInWaitingOrder) {
    runtime::Runtime rt(2);
    auto arena = *Arena::create(8, 1);
    auto result = rt.block_on([arena]() -> awaitable<std::vector<int>> {
        auto held = arena->try_take_chunk();
        auto order = std::make_shared<std::vector<int>>();
        auto mutex = std::make_shared<std::mutex>();
        std::vector<runtime::JoinHandle<void>> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.push_back(runtime::spawn([arena, order, mutex, i]() -> awaitable<void> {
                auto chunk = co_await arena->take_chunk();
                {
                    std::lock_guard lock(*mutex);
                    order->push_back(i);
                }
                co_await runtime::sleep(std::chrono::milliseconds(5));
            }));
            // Each waiter is queued before the next one starts.
            while (arena->waiting() != static_cast<std::uint64_t>(i + 1)) {
                co_await runtime::sleep(std::chrono::milliseconds(1));
            }
        }
        held.reset();
        for (auto& waiter : waiters) {
            EXPECT_TRUE((co_await waiter.join()).has_value());
        }
        co_return *order;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(arena->waiting(), 0U);
    rt.shutdown(std::chrono::seconds(5));
}

TEST_F(ArenaTest, KeptWakeUpLetsTheNextWaiterRetryAtOnce) {
    runtime::Runtime rt(1);
    auto arena = *Arena::create(8, 1);
    auto result = rt.block_on([arena]() -> awaitable<bool> {
        auto first = arena->try_take_chunk();
        first.reset();  // a give-back with nobody waiting keeps one wake-up
        auto again = arena->try_take_chunk();
        // The queue is empty now; the kept wake-up makes the wait return at
        // once, the retry finds nothing and waits for real until the give-back.
        auto waiter = runtime::spawn([arena]() -> awaitable<void> { auto chunk = co_await arena->take_chunk(); });
        co_await runtime::sleep(std::chrono::milliseconds(20));
        EXPECT_FALSE(waiter.is_finished());
        again.reset();
        co_return (co_await waiter.join()).has_value();
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    rt.shutdown(std::chrono::seconds(5));
}

TEST_F(ArenaTest, CancelledWaitLowersTheWaiterCount) {
    runtime::Runtime rt(1);
    auto arena = *Arena::create(8, 1);
    auto result = rt.block_on([arena]() -> awaitable<std::uint64_t> {
        auto held = arena->try_take_chunk();
        auto waiter = runtime::spawn([arena]() -> awaitable<void> { auto chunk = co_await arena->take_chunk(); });
        while (arena->waiting() == 0) {
            co_await runtime::sleep(std::chrono::milliseconds(1));
        }
        waiter.abort();
        auto joined = co_await waiter.join();
        EXPECT_TRUE(!joined.has_value() && joined.error().is_cancelled());
        co_return arena->waiting();
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0U);
    rt.shutdown(std::chrono::seconds(5));
}

// Holds every line up for a while, widening the window between a take's
// failed pop and its wait.
class SlowSink final : public logging::LogSink {
public:
    std::optional<errors::IoError> write_line(std::string_view) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return std::nullopt;
    }
};

// Two chunks come back while two takes are between their failed pop and their
// wait: both takes must get one. A notification that keeps one wake-up used to
// leave the second asleep beside a free chunk.
TEST(ArenaWakeUpTest, TwoGiveBacksDuringTwoTakesWakeBoth) {
    logging::install(logging::TargetLevels(logging::Level::Trace), logging::make_log_format(false, std::nullopt),
                     std::make_shared<SlowSink>());
    {
        runtime::Runtime rt(3);
        auto arena = *Arena::create(8, 2);
        auto first = arena->try_take_chunk();
        auto second = arena->try_take_chunk();
        std::atomic<int> served = 0;
        std::vector<runtime::JoinHandle<void>> takers;
        for (int i = 0; i < 2; ++i) {
            takers.push_back(runtime::spawn(rt, [arena, &served]() -> awaitable<void> {
                auto chunk = co_await arena->take_chunk();
                ++served;
                co_await runtime::sleep(std::chrono::hours(1));  // keeps the chunk
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are logging their wait now
        first.reset();
        second.reset();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (served < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(served.load(), 2);
        for (auto& taker : takers) taker.abort();
        rt.shutdown(std::chrono::seconds(5));
    }
    logging::uninstall();
}

// A chunk kept by one worker's cache still serves a take on another worker,
// whether that take finds it at once or waits for it.
TEST_F(ArenaTest, AChunkCachedByOneWorkerServesAnother) {
    runtime::Runtime rt(2);
    auto arena = *Arena::create(8, 1);
    auto result = rt.block_on([arena]() -> awaitable<bool> {
        const auto here = runtime::Runtime::current_worker_index();
        // Given back here while nobody waits: it stays in this worker's cache.
        { auto chunk = arena->try_take_chunk(); }
        bool ok = true;
        for (int round = 0; round < 2; ++round) {
            auto elsewhere = runtime::spawn_balanced([arena, here]() -> awaitable<bool> {
                if (runtime::Runtime::current_worker_index() == here) {
                    co_return true;  // landed on the same worker: nothing to show
                }
                auto chunk = co_await arena->take_chunk();
                co_return chunk.size() == 8;
            });
            auto joined = co_await elsewhere.join();
            ok = ok && joined.value();
        }
        co_return ok;
    });
    EXPECT_TRUE(result.value());
}

// The chunks' bookkeeping that cannot be allocated is an error, not a throw
// out of the arena (it used to end the process on std::bad_alloc).
TEST_F(ArenaTest, ACountWhoseBookkeepingCannotBeAllocatedIsAnAllocationError) {
    // 8 GiB of one-byte chunks: the storage can be had, the list of 8-byte
    // addresses (64 GiB) cannot.
    auto arena = Arena::create(1, 1ULL << 33);
    ASSERT_FALSE(arena.has_value());
    EXPECT_EQ(arena.error().kind(), ArenaError::Kind::Allocation);
    EXPECT_TRUE(sink_->lines().empty());
}

}  // namespace
