#pragma once
// C strings of the PostgreSQL protocol: bytes whose last byte is NUL and that
// hold no other NUL. Their length always counts the closing NUL.
//
// Texts become C strings one byte per character, so the written length is
// known before anything is written: ASCII characters stay, any non-ASCII
// character and a NUL that is not the last character become ".", and a
// closing NUL is added unless the text already ends in one.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "c_strings/cursor.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace c_strings {

// A borrowed C string (a view with its closing NUL).
class CStr {
public:
    // Nothing unless the bytes end in NUL and hold no other NUL.
    static std::optional<CStr> from_bytes_with_nul(std::span<const std::byte> bytes) noexcept;

    // A string literal, which the compiler ends with NUL; it must hold no other NUL.
    template <std::size_t N>
    static CStr from_literal(const char (&literal)[N]) noexcept {
        return CStr(std::span<const std::byte>(reinterpret_cast<const std::byte*>(literal), N));
    }

    std::span<const std::byte> bytes_with_nul() const noexcept { return bytes_; }
    std::span<const std::byte> bytes() const noexcept { return bytes_.first(bytes_.size() - 1); }
    std::size_t size_with_nul() const noexcept { return bytes_.size(); }
    // The bytes before the NUL as characters; not checked to be UTF-8.
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size() - 1}; }

    friend bool operator==(CStr a, CStr b) noexcept { return a.text() == b.text(); }

private:
    friend class CString;
    explicit CStr(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}

    std::span<const std::byte> bytes_;
};

// An owned C string.
class CString {
public:
    // A copy of a borrowed C string.
    explicit CString(CStr borrowed);

    // Nothing unless the bytes end in NUL and hold no other NUL.
    static std::optional<CString> from_bytes_with_nul(std::span<const std::byte> bytes);
    // The text's bytes as they are with a NUL added; nothing when the text
    // holds a NUL (names and passwords read from the configuration).
    static std::optional<CString> from_text(std::string_view text);

    // A moved-from string reads as the empty C string.
    CStr as_c_str() const noexcept;
    operator CStr() const noexcept { return as_c_str(); }  // NOLINT: borrowing is always fine

    std::span<const std::byte> bytes_with_nul() const noexcept { return bytes_; }
    std::span<const std::byte> bytes() const noexcept { return as_c_str().bytes(); }
    std::size_t size_with_nul() const noexcept { return bytes_.size(); }
    std::string_view text() const noexcept { return as_c_str().text(); }

    friend bool operator==(const CString& a, const CString& b) noexcept { return a.bytes_ == b.bytes_; }

private:
    struct Trusted {};
    CString(Trusted, std::vector<std::byte> bytes) noexcept : bytes_(std::move(bytes)) {}
    friend CString to_c_string(std::string_view text);

    std::vector<std::byte> bytes_;
};

// The number of bytes `write_as_c_string` writes for the text.
std::size_t c_string_len(std::string_view text) noexcept;

// Writes the text as a C string at the cursor. Fails only for lack of room,
// at the first byte that does not fit; the bytes before it stay written.
errors::Result<void, errors::IoError> write_as_c_string(std::string_view text, Cursor& sink) noexcept;
// The same, from the first byte of the region.
errors::Result<void, errors::IoError> write_as_c_string(std::string_view text, std::span<std::byte> region) noexcept;

// A new owned C string holding the text's written form, allocated once.
CString to_c_string(std::string_view text);

}  // namespace c_strings
