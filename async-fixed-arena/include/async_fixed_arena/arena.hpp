#pragma once
// A fixed pool of equal-sized buffers, allocated once and shared by every
// client session. A task that finds no free chunk waits, without a time
// limit, until another task gives one back by dropping its `ArenaChunk`.
//
// The free chunks sit in one shared first-in-first-out list and, on the
// runtime's workers, in a small cache per worker that is used while nobody
// waits (a chunk given back on a worker is taken again there first, without
// touching the shared list). Takes that wait queue first come, first served,
// and a give-back hands its chunk straight to the first of them.
//
// A chunk keeps the arena alive after its last owner is gone, without a
// shared reference count: each worker's cache counts the chunks taken and
// given back through it, under the lock it takes anyway, and once the owners
// are gone the arena sums those counts and goes with the last chunk.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async_fixed_arena/arena_builder.hpp"
#include "async_fixed_arena/arena_error.hpp"
#include "errors/error.hpp"
#include "runtime/notify.hpp"

namespace async_fixed_arena {

class Arena;

// One taken chunk: `chunk_size` writable bytes, given back when dropped.
// The bytes hold whatever the previous user left in them.
class ArenaChunk {
public:
    ArenaChunk(ArenaChunk&& other) noexcept
        : buffer_(std::exchange(other.buffer_, nullptr)), arena_(std::exchange(other.arena_, nullptr)) {}
    ArenaChunk& operator=(ArenaChunk&& other) noexcept;
    ArenaChunk(const ArenaChunk&) = delete;
    ArenaChunk& operator=(const ArenaChunk&) = delete;
    ~ArenaChunk();

    std::byte* data() const noexcept { return buffer_; }
    std::size_t size() const noexcept;
    std::span<std::byte> bytes() const noexcept { return {buffer_, size()}; }

private:
    friend class Arena;
    ArenaChunk(std::byte* buffer, Arena* arena) : buffer_(buffer), arena_(arena) {}
    void give_back() noexcept;
    // Lets go of the chunk without giving it back; returns its address (the
    // chunk's hold on the arena passes to whoever takes the address over).
    std::byte* release() noexcept;

    std::byte* buffer_;
    Arena* arena_;
};

class Arena : public std::enable_shared_from_this<Arena> {
public:
    // `chunks_count` chunks of `chunk_size` bytes in one allocation.
    static errors::Result<std::shared_ptr<Arena>, ArenaError> create(std::uint64_t chunk_size,
                                                                     std::uint64_t chunks_count);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    std::uint64_t chunk_size() const noexcept { return chunk_size_; }
    std::uint64_t chunks_count() const noexcept { return chunks_count_; }

    // A free chunk, or none. Never waits. Off the workers (and when the
    // worker's cache is empty) the one free longest.
    std::optional<ArenaChunk> try_take_chunk();

    // A chunk, waiting as long as it takes.
    boost::asio::awaitable<ArenaChunk> take_chunk();

    // Takes that are waiting now (feeds the trace line and the metric only).
    std::uint64_t waiting() const noexcept { return waiters_.load(std::memory_order_relaxed); }

    struct Queue;

private:
    friend class ArenaChunk;
    Arena(std::uint64_t chunk_size, std::uint64_t chunks_count, std::byte* storage);
    // The owners are gone: the arena goes now, or with the last chunk out.
    static void release_owners(Arena* arena) noexcept;
    // A chunk came back after the owners went; the last one ends the arena.
    void returned_after_release() noexcept;
    void give_back_chunk(std::byte* buffer) noexcept;
    void give_back_shared(std::byte* buffer) noexcept;
    std::byte* take_cached(std::size_t cache) noexcept;
    std::byte* steal_cached() noexcept;

    std::uint64_t chunk_size_;
    std::uint64_t chunks_count_;
    std::byte* storage_;
    std::unique_ptr<Queue> free_;
    std::atomic<std::uint64_t> waiters_{0};
    std::uint64_t metric_id_ = 0;
    // Chunks still out once the owners are gone (see release_owners).
    std::atomic<std::int64_t> remaining_{0};
};

// Builds the arena the settings describe.
errors::Result<std::shared_ptr<Arena>, ArenaError> build_arena(const ArenaBuilder& settings);

}  // namespace async_fixed_arena
