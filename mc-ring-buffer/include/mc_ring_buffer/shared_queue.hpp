#pragma once
// The producer's side of the metrics ring: a single-producer,
// single-consumer ring of 24-byte samples in a POSIX shared-memory object
// that the collector creates, names and owns.
//
//   auto queue = mc_ring_buffer::SharedQueue::open("/tyrn-metrics-1", 4096, 64);
//   queue->push(id, kind, value);   // a few plain stores; false when dropped
//   // destroying the queue publishes what is pending and unmaps the ring
//
// Layout (little-endian, offsets from the object's start): read index (u64,
// written by the collector) at 0, published write index (u64) at 8, overflow
// flag (u8) at 16, reserved up to 64, then `length` slots of {id, kind,
// value}. The ring is empty when the two indexes are equal and holds at most
// `length` - 1 samples. The producer loads the read index with acquire and
// publishes the write index with release, once every `batch_size` samples.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/os_code.hpp"
#include "errors/variant_error.hpp"

namespace mc_ring_buffer {

inline constexpr std::uint64_t header_size = 64;
inline constexpr std::uint64_t slot_size = 24;
inline constexpr std::uint64_t read_index_offset = 0;
inline constexpr std::uint64_t write_index_offset = 8;
inline constexpr std::uint64_t overflow_flag_offset = 16;

// The variants of `QueueOpenError`, named again inside it.
namespace queue_open_error_variants {

struct SharedMemoryOpen {
    std::string path;
    errors::BoxedError source;  // an OsCode, or the invalid-path IoError
};
struct BufferDoesNotFit {
    errors::TextError source;
};
struct Mmap {
    errors::OsCode source;
};
// fstat of the opened object failed.
struct Stat {
    errors::OsCode source;
};
// The object is shorter than the ring the collector announced.
struct TooSmall {
    std::uint64_t size;
    std::uint64_t expected;
};

enum class Kind { SharedMemoryOpen, BufferDoesNotFit, Mmap, Stat, TooSmall };

}  // namespace queue_open_error_variants

class QueueOpenError final
    : public errors::VariantError<queue_open_error_variants::Kind, queue_open_error_variants::SharedMemoryOpen,
                                  queue_open_error_variants::BufferDoesNotFit, queue_open_error_variants::Mmap,
                                  queue_open_error_variants::Stat, queue_open_error_variants::TooSmall> {
public:
    using SharedMemoryOpen = queue_open_error_variants::SharedMemoryOpen;
    using BufferDoesNotFit = queue_open_error_variants::BufferDoesNotFit;
    using Mmap = queue_open_error_variants::Mmap;
    using Stat = queue_open_error_variants::Stat;
    using TooSmall = queue_open_error_variants::TooSmall;
    using VariantError::VariantError;

    // "Unable to open a shared memory object at {path}", "Unable to compute
    // layout for the buffer", "Unable to map shared memory", "Unable to read
    // the size of the shared memory object", "The shared memory object is
    // {size} bytes long, the queue needs {expected}".
    std::string message() const override;
};

// The object's size for `length` slots: 64 + 24 x length, or an error when
// that does not stay below 2^63.
errors::Result<std::uint64_t, QueueOpenError> queue_size(std::uint64_t length);

class SharedQueue {
public:
    // Opens the existing object `name` read-write (never creates it), checks
    // that it holds 64 + 24 x `length` bytes and maps it. Assumes a fresh
    // ring: both indexes 0. `length` and `batch_size` are at least 1.
    static errors::Result<SharedQueue, QueueOpenError> open(std::string_view name, std::uint64_t length,
                                                            std::uint64_t batch_size);

    SharedQueue(SharedQueue&& other) noexcept;
    SharedQueue& operator=(SharedQueue&& other) noexcept;
    SharedQueue(const SharedQueue&) = delete;
    SharedQueue& operator=(const SharedQueue&) = delete;
    // Publishes pending samples and unmaps the ring.
    ~SharedQueue();

    // Writes one sample; false when the ring is full (the sample is dropped
    // and the overflow flag set). No lock, no system call, no allocation.
    bool push(std::uint64_t id, std::uint64_t kind, std::uint64_t value) noexcept;

    // Makes every written sample visible to the collector now.
    void publish() noexcept;

    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t batch_size() const noexcept { return batch_size_; }
    std::uint64_t write_index() const noexcept { return write_index_; }
    std::uint64_t pending() const noexcept { return pending_; }

private:
    SharedQueue(std::byte* base, std::uint64_t size, std::uint64_t length, std::uint64_t batch_size) noexcept
        : base_(base), size_(size), length_(length), batch_size_(batch_size) {}
    void release() noexcept;

    std::byte* base_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t batch_size_ = 0;
    std::uint64_t write_index_ = 0;
    std::uint64_t cached_read_index_ = 0;
    std::uint64_t pending_ = 0;
};

}  // namespace mc_ring_buffer
