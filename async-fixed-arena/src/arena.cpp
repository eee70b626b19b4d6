#include "async_fixed_arena/arena.hpp"

#include <cstdlib>
#include <limits>
#include <new>

#include <boost/lockfree/queue.hpp>

#include "async_fixed_arena/byte_size_display.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"

namespace async_fixed_arena {

namespace {
constexpr const char* kTarget = "async_fixed_arena";
}

// Free chunk addresses. The queue's nodes are all made up front, one per
// chunk, and pushes are bounded, so taking and giving back never allocate and
// a give-back always finds room.
struct Arena::Queue {
    explicit Queue(std::size_t capacity) : queue(capacity) {}
    boost::lockfree::queue<std::byte*> queue;
};

ArenaChunk& ArenaChunk::operator=(ArenaChunk&& other) noexcept {
    if (this != &other) {
        give_back();
        buffer_ = std::exchange(other.buffer_, nullptr);
        arena_ = std::move(other.arena_);
    }
    return *this;
}

ArenaChunk::~ArenaChunk() { give_back(); }

std::size_t ArenaChunk::size() const noexcept {
    return arena_ ? static_cast<std::size_t>(arena_->chunk_size()) : 0;
}

void ArenaChunk::give_back() noexcept {
    if (buffer_ != nullptr && arena_) {
        arena_->give_back_chunk(std::exchange(buffer_, nullptr));
    }
    arena_.reset();
}

Arena::Arena(std::uint64_t chunk_size, std::uint64_t chunks_count, std::byte* storage)
    : chunk_size_(chunk_size),
      chunks_count_(chunks_count),
      storage_(storage),
      free_(std::make_unique<Queue>(static_cast<std::size_t>(chunks_count))) {}

Arena::~Arena() { std::free(storage_); }

errors::Result<std::shared_ptr<Arena>, ArenaError> Arena::create(std::uint64_t chunk_size,
                                                                 std::uint64_t chunks_count) {
    if (chunk_size == 0) {
        return std::unexpected(ArenaError(ArenaError::Kind::ZeroChunkSize));
    }
    constexpr auto kMaxStorage = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (chunks_count > kMaxStorage / chunk_size) {
        return std::unexpected(ArenaError(ArenaError::Kind::Layout));
    }
    const std::uint64_t storage_size = chunk_size * chunks_count;
    if (chunks_count == 0) {
        return std::unexpected(ArenaError(ArenaError::Kind::ZeroChunksCount));
    }
    auto* storage = static_cast<std::byte*>(std::malloc(static_cast<std::size_t>(storage_size)));
    if (storage == nullptr) {
        return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
    }
    // Logged only once the storage really exists.
    TYRN_LOG_INFO(kTarget, "Allocated {} chunks of size = {} each, {} in total", chunks_count,
                  fmt_byte_size(chunk_size), fmt_byte_size(storage_size));

    std::shared_ptr<Arena> arena(new Arena(chunk_size, chunks_count, storage));
    for (std::uint64_t i = 0; i < chunks_count; ++i) {
        if (!arena->free_->queue.bounded_push(storage + i * chunk_size)) {
            return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
        }
    }
    arena->metric_id_ = metrics_collector::register_metric("async-fixed-arena.queue").value;
    return arena;
}

std::optional<ArenaChunk> Arena::try_take_chunk() {
    std::byte* buffer = nullptr;
    if (!free_->queue.pop(buffer)) {
        return std::nullopt;
    }
    return ArenaChunk(buffer, shared_from_this());
}

boost::asio::awaitable<ArenaChunk> Arena::take_chunk() {
    auto self = shared_from_this();
    for (;;) {
        if (auto chunk = try_take_chunk()) {
            co_return std::move(*chunk);
        }
        const std::uint64_t waiting = waiters_.fetch_add(1, std::memory_order_relaxed) + 1;
        TYRN_LOG_TRACE(kTarget, "No free memory chunks (queue = {})", waiting);
        metrics_collector::metric_set(metrics_collector::MetricId{metric_id_}, waiting);
        // A cancelled wait must not leave the count raised.
        struct Lower {
            std::atomic<std::uint64_t>& count;
            ~Lower() { count.fetch_sub(1, std::memory_order_relaxed); }
        } lower{waiters_};
        co_await wake_up_.notified();
    }
}

void Arena::give_back_chunk(std::byte* buffer) noexcept {
    // Never full: every address is either queued or held by one chunk.
    free_->queue.bounded_push(buffer);
    wake_up_.notify_one();
}

errors::Result<std::shared_ptr<Arena>, ArenaError> build_arena(const ArenaBuilder& settings) {
    if (settings.chunk_size == 0) {
        return std::unexpected(ArenaError(ArenaError::Kind::ZeroChunkSize));
    }
    return Arena::create(settings.chunk_size, settings.chunks());
}

}  // namespace async_fixed_arena
