#include "c_strings/byte_text.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace c_strings {

namespace {

// The view borrows the bytes, so it is valid only while they live.
std::string_view as_chars(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void escape_into(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\'': out += "\\'"; return;
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (byte >= 0x20 && byte < 0x7F) {
        out += static_cast<char>(byte);
    } else {
        // Two padded hex digits keep the escape at a fixed width: 1 gives `\x01`, 255 gives
        // `\xff`.
        out += fmt::format("\\x{:02x}", byte);
    }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return errors::lossy_utf8(bytes); }

std::string lossy_utf8(std::span<const std::byte> bytes) { return lossy_utf8(as_chars(bytes)); }

std::string escape_ascii(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative; the cast restores 128 to 255.
        escape_into(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string escape_ascii(std::span<const std::byte> bytes) { return escape_ascii(as_chars(bytes)); }

std::string quoted_escaped(std::string_view bytes) { return "\"" + escape_ascii(bytes) + "\""; }

std::string quoted_escaped(std::span<const std::byte> bytes) { return quoted_escaped(as_chars(bytes)); }

std::string latin1_char(std::uint8_t byte) {
    if (byte < 0x80) {
        return std::string(1, static_cast<char>(byte));
    }
    // Two-byte UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

std::string char_literal(std::uint8_t byte) {
    std::string inner;
    switch (byte) {
        case '\0': inner = "\\0"; break;
        case '\t': inner = "\\t"; break;
        case '\r': inner = "\\r"; break;
        case '\n': inner = "\\n"; break;
        case '\'': inner = "\\'"; break;
        case '\\': inner = "\\\\"; break;
        default:
            // Control characters, the no-break space and the soft hyphen are
            // not printable; the rest of Latin-1 is.
            if (byte < 0x20 || (byte >= 0x7F && byte <= 0xA0) || byte == 0xAD) {
                inner = fmt::format("\\u{{{:x}}}", byte);
            } else {
                inner = latin1_char(byte);
            }
    }
    return "'" + inner + "'";
}

}  // namespace c_strings
