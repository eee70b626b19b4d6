/*
 * Makes bytes printable in two independent ways: one replaces whatever is not valid UTF-8, the
 * other escapes text between double quotes. lossy_utf8 walks its input with valid_length, which
 * judges one character at a time and says how many bytes to skip when it is invalid. quoted goes
 * byte by byte and checks no encoding, so bytes from 0x80 up pass through unchanged.
 */
#include "utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace metrics_collector {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The length of the valid UTF-8 character at the start of `bytes`, or 0.
// `taken` is the number of bytes an invalid sequence takes (at least 1).
std::size_t valid_length(std::string_view bytes, std::size_t& taken) {
    const auto first = static_cast<unsigned char>(bytes[0]);
    taken = 1;
    if (first < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in(first, 0xC2, 0xDF)) {
        length = 2;
    } else if (in(first, 0xE0, 0xEF)) {
        length = 3;
        // Only the second byte's range depends on the first: after E0 a lower one would be an
        // overlong form, and after ED a higher one a surrogate.
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (in(first, 0xF0, 0xF4)) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size() || !in(static_cast<unsigned char>(bytes[i]), i == 1 ? low : 0x80, i == 1 ? high : 0xBF)) {
            // The offending byte is not taken, as it may start a character itself: E2 82 41 gives
            // one U+FFFD for two bytes, then A.
            taken = i;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t taken = 0;
        const std::size_t length = valid_length(bytes, taken);
        if (length > 0) {
            out.append(bytes.substr(0, length));
            taken = length;
        } else {
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(taken);
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace metrics_collector
