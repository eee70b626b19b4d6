// The buffer arena: one storage block, a shared free list, per-worker caches
// and the queue of takes that wait.
#include "async_fixed_arena/arena.hpp"

#include <array>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <new>

#include "async_fixed_arena/byte_size_display.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace async_fixed_arena {

namespace {
constexpr const char* log_target = "async_fixed_arena";
// Caches, one per worker index (workers of several runtimes share by index).
constexpr std::size_t cache_count = 64;
constexpr std::size_t cache_capacity = 8;
}  // namespace

// The free chunks and the waiting takes.
struct Arena::Queue {
    // A worker's chunks, used while nobody waits. Its lock is the worker's own
    // but for the rare take that finds nothing anywhere else.
    struct alignas(64) Cache {
        std::mutex mutex;
        std::array<std::byte*, cache_capacity> chunks{};
        std::size_t count = 0;
        // Chunks taken through this cache less those given back through it
        // (negative when others took what came back here).
        std::int64_t leases = 0;
        bool released = false;  // the owners are gone and `leases` was summed
    };

    std::mutex mutex;
    // A ring of free addresses, first in first out: made once, one place per
    // chunk, so a give-back always finds room and nothing allocates later.
    std::byte** ring = nullptr;
    std::size_t capacity = 0;
    std::size_t head = 0;
    std::size_t count = 0;
    // Takes waiting for a chunk, in order.
    std::deque<runtime::oneshot::Sender<ArenaChunk>> takers;
    std::int64_t leases = 0;  // the same for the shared list, under `mutex`
    std::array<Cache, cache_count> caches;
    bool released = false;  // the same for the shared list, under `mutex`

    ~Queue() { std::free(ring); }

    void push(std::byte* buffer) {
        ring[(head + count) % capacity] = buffer;
        ++count;
    }
    std::byte* pop() {
        if (count == 0) return nullptr;
        std::byte* buffer = ring[head];
        head = (head + 1) % capacity;
        --count;
        return buffer;
    }
};

namespace {
// The cache of the calling worker, or none off the workers.
std::optional<std::size_t> own_cache() {
    auto worker = runtime::Runtime::current_worker_index();
    if (!worker) return std::nullopt;
    return *worker % cache_count;
}
}  // namespace

ArenaChunk& ArenaChunk::operator=(ArenaChunk&& other) noexcept {
    if (this != &other) {
        give_back();
        buffer_ = std::exchange(other.buffer_, nullptr);
        arena_ = std::exchange(other.arena_, nullptr);
    }
    return *this;
}

ArenaChunk::~ArenaChunk() { give_back(); }

std::size_t ArenaChunk::size() const noexcept {
    return arena_ != nullptr ? static_cast<std::size_t>(arena_->chunk_size()) : 0;
}

void ArenaChunk::give_back() noexcept {
    if (buffer_ != nullptr && arena_ != nullptr) {
        arena_->give_back_chunk(std::exchange(buffer_, nullptr));
    }
    arena_ = nullptr;
}

std::byte* ArenaChunk::release() noexcept {
    arena_ = nullptr;
    return std::exchange(buffer_, nullptr);
}

Arena::Arena(std::uint64_t chunk_size, std::uint64_t chunks_count, std::byte* storage)
    : chunk_size_(chunk_size), chunks_count_(chunks_count), storage_(storage) {}

Arena::~Arena() { std::free(storage_); }

errors::Result<std::shared_ptr<Arena>, ArenaError> Arena::create(std::uint64_t chunk_size, std::uint64_t chunks_count) {
    if (chunk_size == 0) {
        return std::unexpected(ArenaError(ArenaError::Kind::ZeroChunkSize));
    }
    constexpr auto max_storage = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (chunks_count > max_storage / chunk_size) {
        return std::unexpected(ArenaError(ArenaError::Kind::Layout));
    }
    const std::uint64_t storage_size = chunk_size * chunks_count;
    if (chunks_count == 0) {
        return std::unexpected(ArenaError(ArenaError::Kind::ZeroChunksCount));
    }
    if (chunks_count > std::numeric_limits<std::size_t>::max() / sizeof(std::byte*)) {
        return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
    }
    // Everything the arena needs is allocated here, and a failure of any of it
    // is an error for the caller, never a throw.
    auto* storage = static_cast<std::byte*>(std::malloc(static_cast<std::size_t>(storage_size)));
    if (storage == nullptr) {
        return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
    }
    auto* ring = static_cast<std::byte**>(std::malloc(static_cast<std::size_t>(chunks_count) * sizeof(std::byte*)));
    if (ring == nullptr) {
        std::free(storage);
        return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
    }
    Arena* made = nullptr;
    try {
        made = new Arena(chunk_size, chunks_count, storage);
    } catch (const std::bad_alloc&) {
        std::free(storage);
        std::free(ring);
        return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
    }
    try {
        made->free_ = std::make_unique<Queue>();
    } catch (const std::bad_alloc&) {
        delete made;  // frees the storage
        std::free(ring);
        return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
    }
    std::shared_ptr<Arena> arena;
    try {
        arena = std::shared_ptr<Arena>(made, &Arena::release_owners);
    } catch (const std::bad_alloc&) {
        std::free(ring);  // the arena itself went through release_owners
        return std::unexpected(ArenaError(ArenaError::Kind::Allocation));
    }
    Queue& queue = *arena->free_;
    queue.ring = ring;
    queue.capacity = static_cast<std::size_t>(chunks_count);
    for (std::uint64_t i = 0; i < chunks_count; ++i) {
        queue.push(storage + i * chunk_size);
    }
    // Logged only once the storage really exists.
    TYRN_LOG_INFO(log_target, "Allocated {} chunks of size = {} each, {} in total", chunks_count,
                  fmt_byte_size(chunk_size), fmt_byte_size(storage_size));
    arena->metric_id_ = metrics_collector::register_metric("async-fixed-arena.queue").value;
    return arena;
}

void Arena::release_owners(Arena* arena) noexcept {
    // Nothing is taken any more, only given back. Each count is summed and
    // closed under its own lock: a give-back before that is in the sum, one
    // after it lowers `remaining_` instead, which is negative until the sum
    // is added.
    Queue& queue = *arena->free_;
    std::int64_t out = 0;
    for (auto& cache : queue.caches) {
        std::lock_guard lock(cache.mutex);
        cache.released = true;
        out += cache.leases;
    }
    {
        std::lock_guard lock(queue.mutex);
        queue.released = true;
        out += queue.leases;
    }
    if (arena->remaining_.fetch_add(out, std::memory_order_acq_rel) + out == 0) {
        delete arena;
    }
}

void Arena::returned_after_release() noexcept {
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

std::byte* Arena::take_cached(std::size_t cache) noexcept {
    Queue::Cache& own = free_->caches[cache];
    std::lock_guard lock(own.mutex);
    if (own.count == 0) return nullptr;
    ++own.leases;
    return own.chunks[--own.count];
}

std::byte* Arena::steal_cached() noexcept {
    for (std::size_t i = 0; i < cache_count; ++i) {
        if (std::byte* buffer = take_cached(i)) {
            return buffer;
        }
    }
    return nullptr;
}

std::optional<ArenaChunk> Arena::try_take_chunk() {
    const auto cache = own_cache();
    if (cache) {
        if (std::byte* buffer = take_cached(*cache)) {
            return ArenaChunk(buffer, this);
        }
    }
    {
        std::lock_guard lock(free_->mutex);
        if (std::byte* buffer = free_->pop()) {
            ++free_->leases;
            return ArenaChunk(buffer, this);
        }
    }
    // The workers' caches hold the rest of what is free.
    if (std::byte* buffer = steal_cached()) {
        return ArenaChunk(buffer, this);
    }
    return std::nullopt;
}

boost::asio::awaitable<ArenaChunk> Arena::take_chunk() {
    if (auto chunk = try_take_chunk()) {
        co_return std::move(*chunk);
    }
    // Kept while waiting, so that the owners cannot go meanwhile.
    auto self = shared_from_this();
    auto [sender, receiver] = runtime::oneshot::channel<ArenaChunk>();
    std::uint64_t waiting = 0;
    {
        std::lock_guard lock(free_->mutex);
        if (std::byte* buffer = free_->pop()) {
            ++free_->leases;
            co_return ArenaChunk(buffer, this);
        }
        // Queued under the list's lock: every later give-back sees this take.
        free_->takers.push_back(std::move(sender));
        waiting = waiters_.fetch_add(1, std::memory_order_seq_cst) + 1;
    }
    // Whether the take got its chunk or gave up (a cancelled wait), the
    // count and its gauge come down again.
    struct Lower {
        std::atomic<std::uint64_t>& count;
        std::uint64_t metric_id;
        ~Lower() {
            const std::uint64_t left = count.fetch_sub(1, std::memory_order_relaxed) - 1;
            metrics_collector::metric_set(metrics_collector::MetricId{metric_id}, left);
        }
    } lower{waiters_, metric_id_};
    TYRN_LOG_TRACE(log_target, "No free memory chunks (queue = {})", waiting);
    metrics_collector::metric_set(metrics_collector::MetricId{metric_id_}, waiting);
    // Chunks kept by the workers' caches go to the waiting takes now; a cache
    // filled after this sees the count and empties itself.
    while (std::byte* buffer = steal_cached()) {
        give_back_shared(buffer);  // taken from the cache and given back here: the counts agree
    }
    auto received = co_await receiver.recv();
    if (!received) {
        // The arena keeps every sender until it hands a chunk over.
        throw std::logic_error("arena dropped a waiting take");
    }
    co_return std::move(*received);
}

void Arena::give_back_chunk(std::byte* buffer) noexcept {
    if (waiters_.load(std::memory_order_seq_cst) == 0) {
        if (const auto cache = own_cache()) {
            Queue::Cache& own = free_->caches[*cache];
            bool kept = false;
            bool released = false;
            {
                std::lock_guard lock(own.mutex);
                released = own.released;
                if (!released && own.count < cache_capacity) {
                    own.chunks[own.count++] = buffer;
                    --own.leases;
                    kept = true;
                }
            }
            if (released) {
                returned_after_release();
                return;
            }
            if (kept) {
                // A take that began to wait meanwhile may have looked here
                // before the chunk came: hand over what the cache holds.
                if (waiters_.load(std::memory_order_seq_cst) != 0) {
                    while (std::byte* cached = take_cached(*cache)) {
                        give_back_shared(cached);
                    }
                }
                return;
            }
        }
    }
    give_back_shared(buffer);
}

void Arena::give_back_shared(std::byte* buffer) noexcept {
    for (;;) {
        std::optional<runtime::oneshot::Sender<ArenaChunk>> taker;
        {
            std::lock_guard lock(free_->mutex);
            if (free_->released) {
                break;
            }
            if (free_->takers.empty()) {
                // Never full: every address is either listed, cached or held by one chunk.
                free_->push(buffer);
                --free_->leases;
                return;
            }
            taker.emplace(std::move(free_->takers.front()));
            free_->takers.pop_front();
        }
        // The chunk's hold on the arena passes to the take.
        auto sent = taker->send(ArenaChunk(buffer, this));
        if (sent) {
            return;
        }
        buffer = sent.error().release();  // that take stopped waiting: the next one
    }
    returned_after_release();
}

errors::Result<std::shared_ptr<Arena>, ArenaError> build_arena(const ArenaBuilder& settings) {
    if (settings.chunk_size == 0) {
        return std::unexpected(ArenaError(ArenaError::Kind::ZeroChunkSize));
    }
    return Arena::create(settings.chunk_size, settings.chunks());
}

}  // namespace async_fixed_arena
