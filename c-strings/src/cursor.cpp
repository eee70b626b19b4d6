/*
 * Writes bytes into the caller's buffer. The byte and integer writers all go through the span
 * writer, the one place here that checks the room left and advances the position.
 */
#include "c_strings/cursor.hpp"

#include <algorithm>
#include <array>

namespace c_strings {

errors::IoError write_zero() { return errors::IoError::of_kind(errors::IoError::Kind::WriteZero); }

errors::Result<void, errors::IoError> Cursor::write(std::span<const std::byte> bytes) noexcept {
    // With 3 bytes left and 4 given, 3 are copied, the position reaches the end and the call
    // fails.
    const std::size_t fits = std::min(bytes.size(), remaining());
    std::copy_n(bytes.begin(), fits, buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += fits;
    if (fits < bytes.size()) {
        return std::unexpected(write_zero());
    }
    return {};
}

errors::Result<void, errors::IoError> Cursor::write_byte(std::byte byte) noexcept {
    return write(std::span<const std::byte>(&byte, 1));
}

errors::Result<void, errors::IoError> Cursor::write_i32_be(std::int32_t value) noexcept {
    // Unsigned, so the shifts bring in zeros: 258 is written as 00 00 01 02 and -2 as FF FF FF FE.
    const auto bits = static_cast<std::uint32_t>(value);
    const std::array<std::byte, 4> bytes{
        static_cast<std::byte>(bits >> 24),
        static_cast<std::byte>(bits >> 16),
        static_cast<std::byte>(bits >> 8),
        static_cast<std::byte>(bits),
    };
    return write(bytes);
}

}  // namespace c_strings
