// Shared-memory objects that tests create and remove.
#include "testkit/shared_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace testkit {

errors::Result<SharedMemoryObject, errors::IoError> SharedMemoryObject::create(std::uint64_t size) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
        std::string name = fmt::format("/tyrn-test-{}-{}", ::getpid(), counter.fetch_add(1));
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) {
            continue;  // left over by an earlier run with the same pid
        }
        if (fd < 0) {
            return std::unexpected(errors::IoError::from_os(errno));
        }
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            const int code = errno;
            ::close(fd);
            ::shm_unlink(name.c_str());
            return std::unexpected(errors::IoError::from_os(code));
        }
        // A zero-sized object cannot be mapped; it is still a valid object.
        void* mapped = nullptr;
        if (size != 0) {
            mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        const int code = errno;
        ::close(fd);
        if (mapped == MAP_FAILED) {
            ::shm_unlink(name.c_str());
            return std::unexpected(errors::IoError::from_os(code));
        }
        return SharedMemoryObject(std::move(name), static_cast<std::byte*>(mapped), size);
    }
}

SharedMemoryObject::SharedMemoryObject(SharedMemoryObject&& other) noexcept
    : name_(std::exchange(other.name_, {})),
      base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemoryObject& SharedMemoryObject::operator=(SharedMemoryObject&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::exchange(other.name_, {});
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SharedMemoryObject::~SharedMemoryObject() { release(); }

void SharedMemoryObject::release() noexcept {
    if (base_ != nullptr) {
        ::munmap(base_, static_cast<std::size_t>(size_));
        base_ = nullptr;
    }
    if (!name_.empty()) {
        ::shm_unlink(name_.c_str());
        name_.clear();
    }
}

std::uint64_t SharedMemoryObject::load_u64(std::uint64_t offset) const noexcept {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + offset))
        .load(std::memory_order_acquire);
}

void SharedMemoryObject::store_u64(std::uint64_t offset, std::uint64_t value) noexcept {
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base_ + offset))
        .store(value, std::memory_order_release);
}

std::uint8_t SharedMemoryObject::load_u8(std::uint64_t offset) const noexcept {
    return *reinterpret_cast<volatile const std::uint8_t*>(base_ + offset);
}

}  // namespace testkit
