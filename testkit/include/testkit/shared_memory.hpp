#pragma once
// For tests and the stand-in collector: a POSIX shared-memory object created
// under a fresh name, sized and mapped, and removed (shm_unlink) with the
// object. It plays the collector's side of the metrics ring:
//
//   auto ring = testkit::SharedMemoryObject::create(64 + 24 * 4);
//   ... SharedQueue::open(ring->name(), 4, 3) ...
//   ring->load_u64(8);   // the published write index, loaded with acquire

#include <cstddef>
#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace testkit {

class SharedMemoryObject {
public:
    // A new object "/tyrn-test-<pid>-<n>" of `size` bytes (zero-filled).
    static errors::Result<SharedMemoryObject, errors::IoError> create(std::uint64_t size);

    SharedMemoryObject(SharedMemoryObject&& other) noexcept;
    SharedMemoryObject& operator=(SharedMemoryObject&& other) noexcept;
    SharedMemoryObject(const SharedMemoryObject&) = delete;
    SharedMemoryObject& operator=(const SharedMemoryObject&) = delete;
    ~SharedMemoryObject();

    const std::string& name() const noexcept { return name_; }
    std::uint64_t size() const noexcept { return size_; }

    // 8-byte little-endian words at a byte offset (a multiple of 8).
    std::uint64_t load_u64(std::uint64_t offset) const noexcept;         // acquire
    void store_u64(std::uint64_t offset, std::uint64_t value) noexcept;  // release
    std::uint8_t load_u8(std::uint64_t offset) const noexcept;

private:
    SharedMemoryObject(std::string name, std::byte* base, std::uint64_t size)
        : name_(std::move(name)), base_(base), size_(size) {}
    void release() noexcept;

    std::string name_;
    std::byte* base_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace testkit
