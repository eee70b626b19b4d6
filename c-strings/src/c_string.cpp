/*
 * Checks, builds and writes byte strings that end in their only NUL. Text to be written passes
 * through one walk, which emits one byte per character and a closing NUL; counting and writing
 * differ only in the callback, so the length always matches the bytes written. The owned copy
 * counts first, then writes into a buffer of that size. Building from text directly skips the
 * walk: it keeps the bytes as they are and refuses a NUL.
 */
#include "c_strings/c_string.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace c_strings {

namespace {

constexpr std::byte nul{0};
constexpr std::byte dot{'.'};

bool is_well_formed(std::span<const std::byte> bytes) noexcept {
    // The empty test must come first, as `back()` and `end() - 1` need an element. The search
    // leaves out the last byte, so "a\0b\0" fails on its inner NUL.
    return !bytes.empty() && bytes.back() == nul && std::find(bytes.begin(), bytes.end() - 1, nul) == bytes.end() - 1;
}

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// The number of bytes of the UTF-8 sequence that starts at `at`; a byte that
// starts no sequence, or a sequence cut short, counts as one character too.
std::size_t character_size(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t expected = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
    }
    std::size_t size = 1;
    // Ends at the text's end or at the first byte that continues nothing: a final E2 82 expects 3
    // bytes but gives 2, and so becomes one dot.
    while (size < expected && at + size < text.size() && is_continuation(static_cast<unsigned char>(text[at + size]))) {
        ++size;
    }
    return size;
}

// Calls `emit` with each written byte of the text; stops at the first failure.
template <typename Emit>
errors::Result<void, errors::IoError> walk(std::string_view text, Emit&& emit) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t size = character_size(text, at);
        const auto first = static_cast<unsigned char>(text[at]);
        const bool last = at + size == text.size();
        // The dot stands for what has no byte of its own here: a non-ASCII character or a NUL
        // before the end.
        std::byte written = dot;
        if (first == 0) {
            written = last ? nul : dot;
        } else if (first < 0x80) {
            written = static_cast<std::byte>(first);
        }
        if (auto done = emit(written); !done) {
            return done;
        }
        at += size;
    }
    // A final NUL in the text was already emitted as the terminator, so a second is not added.
    // Empty text is tested first because `back()` needs a character.
    if (text.empty() || text.back() != '\0') {
        return emit(nul);
    }
    return {};
}

}  // namespace

std::optional<CStr> CStr::from_bytes_with_nul(std::span<const std::byte> bytes) noexcept {
    if (!is_well_formed(bytes)) {
        return std::nullopt;
    }
    return CStr(bytes);
}

CStr CString::as_c_str() const noexcept {
    // Static, so the bytes outlive the call. They stand in for a CString whose vector was emptied
    // by a move.
    static constexpr std::byte empty[1] = {nul};
    return bytes_.empty() ? CStr(empty) : CStr(bytes_);
}

CString::CString(CStr borrowed) : bytes_(borrowed.bytes_with_nul().begin(), borrowed.bytes_with_nul().end()) {}

std::optional<CString> CString::from_bytes_with_nul(std::span<const std::byte> bytes) {
    if (!is_well_formed(bytes)) {
        return std::nullopt;
    }
    return CString(Trusted{}, std::vector<std::byte>(bytes.begin(), bytes.end()));
}

std::optional<CString> CString::from_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // One byte more than the text; it starts as zero and the copy below does not reach it, so it
    // is the closing NUL.
    std::vector<std::byte> bytes(text.size() + 1);
    std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    return CString(Trusted{}, std::move(bytes));
}

std::size_t c_string_len(std::string_view text) noexcept {
    std::size_t count = 0;
    (void)walk(text, [&](std::byte) -> errors::Result<void, errors::IoError> {
        // Counts the terminator too: "" gives 1 and "abc" gives 4. This callback cannot fail, so
        // the walk's result is dropped.
        ++count;
        return {};
    });
    return count;
}

errors::Result<void, errors::IoError> write_as_c_string(std::string_view text, Cursor& sink) noexcept {
    return walk(text, [&](std::byte byte) { return sink.write_byte(byte); });
}

errors::Result<void, errors::IoError> write_as_c_string(std::string_view text, std::span<std::byte> region) noexcept {
    Cursor sink(region);
    return write_as_c_string(text, sink);
}

CString to_c_string(std::string_view text) {
    std::vector<std::byte> bytes(c_string_len(text));
    Cursor sink(bytes);
    const bool written = write_as_c_string(text, sink).has_value();
    if (!written || sink.position() != bytes.size() || !is_well_formed(bytes)) {
        // The walk makes this impossible; a broken invariant must not go on the wire.
        std::fputs("write_as_c_string returned invalid c string\n", stderr);
        std::abort();
    }
    return CString(CString::Trusted{}, std::move(bytes));
}

}  // namespace c_strings
