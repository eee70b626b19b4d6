#include "c_strings/byte_text.hpp"

#include <fmt/format.h>

namespace c_strings {

namespace {

std::string_view as_chars(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The length of the well-formed UTF-8 sequence at `at`, or 0 together with
// the number of bytes that form the invalid part (at least 1) in `invalid`.
std::size_t valid_sequence(std::string_view text, std::size_t at, std::size_t& invalid) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t size = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in(lead, 0xC2, 0xDF)) {
        size = 2;
    } else if (in(lead, 0xE0, 0xEF)) {
        size = 3;
        second_low = lead == 0xE0 ? 0xA0 : 0x80;
        second_high = lead == 0xED ? 0x9F : 0xBF;
    } else if (in(lead, 0xF0, 0xF4)) {
        size = 4;
        second_low = lead == 0xF0 ? 0x90 : 0x80;
        second_high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        invalid = 1;
        return 0;
    }
    for (std::size_t i = 1; i < size; ++i) {
        const bool present = at + i < text.size();
        const auto byte = present ? static_cast<unsigned char>(text[at + i]) : 0;
        const bool fits = i == 1 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
        if (!present || !fits) {
            invalid = i;
            return 0;
        }
    }
    return size;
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
        out += fmt::format("\\x{:02x}", byte);
    }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t invalid = 0;
        const std::size_t size = valid_sequence(bytes, at, invalid);
        if (size > 0) {
            out.append(bytes.substr(at, size));
            at += size;
        } else {
            out += "\xEF\xBF\xBD";
            at += invalid;
        }
    }
    return out;
}

std::string lossy_utf8(std::span<const std::byte> bytes) { return lossy_utf8(as_chars(bytes)); }

std::string escape_ascii(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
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
