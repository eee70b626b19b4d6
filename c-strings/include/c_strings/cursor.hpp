#pragma once
// A byte sink over a buffer the caller owns: a fixed region and a write
// position. Writers never allocate; when the region is full they write what
// fits, move the position to the end and fail with WriteZero, and the caller
// must not send the partial bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace c_strings {

// "failed to write whole buffer" (kind WriteZero).
errors::IoError write_zero();

class Cursor {
public:
    explicit Cursor(std::span<std::byte> buffer, std::size_t position = 0) noexcept
        : buffer_(buffer), position_(position) {}

    std::span<std::byte> buffer() const noexcept { return buffer_; }
    std::size_t position() const noexcept { return position_; }
    void set_position(std::size_t position) noexcept { position_ = position; }
    std::size_t remaining() const noexcept { return position_ >= buffer_.size() ? 0 : buffer_.size() - position_; }
    // The bytes from the start of the buffer up to the position.
    std::span<std::byte> written() const noexcept {
        return buffer_.first(position_ < buffer_.size() ? position_ : buffer_.size());
    }

    errors::Result<void, errors::IoError> write(std::span<const std::byte> bytes) noexcept;
    errors::Result<void, errors::IoError> write_byte(std::byte byte) noexcept;
    errors::Result<void, errors::IoError> write_u8(std::uint8_t value) noexcept {
        return write_byte(static_cast<std::byte>(value));
    }
    // Big-endian, as every integer of the PostgreSQL protocol.
    errors::Result<void, errors::IoError> write_i32_be(std::int32_t value) noexcept;

private:
    std::span<std::byte> buffer_;
    std::size_t position_;
};

}  // namespace c_strings
