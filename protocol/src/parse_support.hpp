#pragma once
// Small pieces shared by the body parsers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace protocol::detail {

// What reading past the end of a body reports.
inline errors::IoError fill_error() {
    return errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
}

// What a negative length reports as its cause.
inline errors::TextError conversion_error() {
    return errors::TextError("out of range integral type conversion attempted");
}

inline std::int32_t read_i32_be(std::span<const std::byte> bytes) noexcept {
    return static_cast<std::int32_t>(
        (std::to_integer<std::uint32_t>(bytes[0]) << 24) | (std::to_integer<std::uint32_t>(bytes[1]) << 16) |
        (std::to_integer<std::uint32_t>(bytes[2]) << 8) | std::to_integer<std::uint32_t>(bytes[3]));
}

inline std::int16_t read_i16_be(std::span<const std::byte> bytes) noexcept {
    return static_cast<std::int16_t>((std::to_integer<std::uint16_t>(bytes[0]) << 8) |
                                     std::to_integer<std::uint16_t>(bytes[1]));
}

// The C string at the start of the bytes (up to and including the first
// NUL), or nothing when there is no NUL.
inline std::optional<c_strings::CStr> leading_c_string(std::span<const std::byte> bytes) noexcept {
    const auto nul = std::find(bytes.begin(), bytes.end(), std::byte{0});
    if (nul == bytes.end()) {
        return std::nullopt;
    }
    return c_strings::CStr::from_bytes_with_nul(bytes.first(static_cast<std::size_t>(nul - bytes.begin()) + 1));
}

}  // namespace protocol::detail
