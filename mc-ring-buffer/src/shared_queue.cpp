// Opening, filling and publishing the shared-memory metrics ring.
#include "mc_ring_buffer/shared_queue.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace mc_ring_buffer {

namespace {

// Names of this many bytes or more are refused, so 4095 is the longest that reaches shm_open.
constexpr std::size_t name_limit = 4096;

// Gives atomic access to an index shared with another process. The offset must be a multiple of 8;
// with the page-aligned mapping, 0 and 8 meet the alignment.
std::atomic_ref<std::uint64_t> header_word(std::byte* base, std::uint64_t offset) noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + offset));
}

}  // namespace

// The text describes only the failed step; an underlying cause stays in the variant's `source` and
// is not repeated here.
std::string QueueOpenError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const SharedMemoryOpen& e) {
                return fmt::format("Unable to open a shared memory object at {}", e.path);
            },
            [](const BufferDoesNotFit&) { return std::string("Unable to compute layout for the buffer"); },
            [](const Mmap&) { return std::string("Unable to map shared memory"); },
            [](const Stat&) { return std::string("Unable to read the size of the shared memory object"); },
            [](const TooSmall& e) {
                return fmt::format("The shared memory object is {} bytes long, the queue needs {}", e.size, e.expected);
            },
        },
        variant());
}

errors::Result<std::uint64_t, QueueOpenError> queue_size(std::uint64_t length) {
    // 24 x length must not overflow and must stay below 2^63 - 64.
    constexpr std::uint64_t limit = (std::uint64_t{1} << 63) - header_size;
    // The division comes first because the product could wrap: for a length one above the
    // quotient, 24 x length comes out as 8 and would pass the second test.
    if (length > std::numeric_limits<std::uint64_t>::max() / slot_size || slot_size * length >= limit) {
        return std::unexpected(
            QueueOpenError(QueueOpenError::BufferDoesNotFit{errors::TextError("invalid layout parameters")}));
    }
    return slot_size * length + header_size;
}

errors::Result<SharedQueue, QueueOpenError> SharedQueue::open(std::string_view name, std::uint64_t length,
                                                              std::uint64_t batch_size) {
    const std::string path(name);
    // c_str() ends at the first NUL, so an embedded one would make shm_open look up a shorter,
    // different name.
    if (name.size() >= name_limit || name.find('\0') != std::string_view::npos) {
        return std::unexpected(QueueOpenError(QueueOpenError::SharedMemoryOpen{
            path, errors::IoError::custom(errors::IoError::Kind::InvalidInput,
                                          "file name contained an unexpected NUL byte or is too long")}));
    }
    // Without O_CREAT a missing object is an error, and the mode argument has no effect.
    const int fd = ::shm_open(path.c_str(), O_RDWR, 0);
    if (fd < 0) {
        return std::unexpected(QueueOpenError(QueueOpenError::SharedMemoryOpen{path, errors::OsCode::last()}));
    }
    auto size = queue_size(length);
    if (!size) {
        ::close(fd);
        return std::unexpected(std::move(size.error()));
    }
    // A shorter object would raise SIGBUS on the first store past its end.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // Saved before close, which may overwrite errno.
        const errors::OsCode code = errors::OsCode::last();
        ::close(fd);
        return std::unexpected(QueueOpenError(QueueOpenError::Stat{code}));
    }
    // A negative size would turn into a huge number in the cast, so it is tested first. A larger
    // object is accepted: 4 slots need 160 bytes, and anything from there up will do.
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) < *size) {
        ::close(fd);
        return std::unexpected(
            QueueOpenError(QueueOpenError::TooSmall{static_cast<std::uint64_t>(status.st_size), *size}));
    }
    // MAP_SHARED makes the stores reach the collector's mapping of the same object; a private
    // mapping would keep them in this process.
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Read before close can change errno, and only used if the mapping failed. A successful
    // mapping stays valid after its descriptor is closed.
    const errors::OsCode code = errors::OsCode::last();
    ::close(fd);
    // Null counts as a failure as well, because a null `base_` marks a queue that owns no ring.
    if (mapped == MAP_FAILED || mapped == nullptr) {
        return std::unexpected(QueueOpenError(QueueOpenError::Mmap{code}));
    }
    // The indexes start from their member defaults of 0, not from the header, so reopening a ring
    // already in use would start writing at slot 0 again.
    return SharedQueue(static_cast<std::byte*>(mapped), *size, length, batch_size);
}

// The source loses its base pointer, so just one object publishes and unmaps the ring. Its lengths
// stay readable, but pushing to it would write through null.
SharedQueue::SharedQueue(SharedQueue&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(other.size_),
      length_(other.length_),
      batch_size_(other.batch_size_),
      write_index_(other.write_index_),
      cached_read_index_(other.cached_read_index_),
      pending_(std::exchange(other.pending_, 0)) {}

SharedQueue& SharedQueue::operator=(SharedQueue&& other) noexcept {
    if (this != &other) {
        // The ring held so far is published and unmapped before its pointer is overwritten; the
        // self-check above keeps a queue from unmapping the ring it is about to keep.
        release();
        base_ = std::exchange(other.base_, nullptr);
        size_ = other.size_;
        length_ = other.length_;
        batch_size_ = other.batch_size_;
        write_index_ = other.write_index_;
        cached_read_index_ = other.cached_read_index_;
        pending_ = std::exchange(other.pending_, 0);
    }
    return *this;
}

SharedQueue::~SharedQueue() { release(); }

void SharedQueue::release() noexcept {
    // Nothing to do for a moved-from queue or one already released.
    if (base_ == nullptr) {
        return;
    }
    if (pending_ != 0) {
        // Has to come before munmap, since it stores into the mapped header.
        publish();
    }
    ::munmap(base_, static_cast<std::size_t>(size_));
    base_ = nullptr;
}

bool SharedQueue::push(std::uint64_t id, std::uint64_t kind, std::uint64_t value) noexcept {
    // One slot stays free so that a full ring differs from an empty one. With length 4 and write
    // index 3, `next` wraps to 0 and the ring is full if the read index is 0. A length of 0 would
    // divide by zero.
    const std::uint64_t next = (write_index_ + 1) % length_;
    // The collector's index is loaded only when the ring looks full. An outdated copy can only lag
    // behind the collector, so it may hide free slots but can't reveal slots still unread.
    if (next == cached_read_index_) {
        cached_read_index_ = header_word(base_, read_index_offset).load(std::memory_order_acquire);
        if (next == cached_read_index_) {
            *reinterpret_cast<volatile std::uint8_t*>(base_ + overflow_flag_offset) = 1;
            // The write index and the pending count are unchanged, so a later push tries the same
            // slot. Pushing does not clear the flag again.
            return false;
        }
    }
    // Slot 3 starts at byte 64 + 24 x 3 = 136.
    std::byte* slot = base_ + header_size + slot_size * write_index_;
    const std::uint64_t words[3] = {id, kind, value};
    // Plain stores are enough: the collector is not to read this slot until the published write
    // index has moved past it.
    std::memcpy(slot, words, sizeof words);
    write_index_ = next;
    // Only accepted samples count towards a batch; with a batch size of 3, the third one publishes
    // all three.
    if (++pending_ >= batch_size_) {
        publish();
    }
    return true;
}

void SharedQueue::publish() noexcept {
    // Release ordering puts the slot contents before the index, so a reader that loads the new
    // index with acquire also sees the samples behind it.
    header_word(base_, write_index_offset).store(write_index_, std::memory_order_release);
    pending_ = 0;
}

}  // namespace mc_ring_buffer
