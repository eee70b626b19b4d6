/*
 * Checks byte strings against UTF-8 and renders them for display. utf8_sequence() does the
 * decoding step; first_invalid_utf8() and lossy_utf8() call it repeatedly, moving on by the length
 * it reports, which is at least 1, so both loops end. Quoting works byte by byte without a UTF-8
 * check, so invalid bytes pass through.
 */
#include "errors/text.hpp"

#include <fmt/format.h>

namespace errors {

Utf8Sequence utf8_sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t want = 0;
    // Bounds for the second byte only. Some leads narrow them: E0 and F0 to shut out overlong
    // forms, ED surrogates, F4 values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        want = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        want = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        want = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Bytes 80 to C1 and F5 to FF cannot begin a sequence.
        return {1, false};
    }
    std::size_t length = 1;
    while (length < want && length < bytes.size()) {
        const unsigned char next = byte(length);
        const unsigned char lo = length == 1 ? low : 0x80;
        const unsigned char hi = length == 1 ? high : 0xBF;
        if (next < lo || next > hi) {
            break;
        }
        ++length;
    }
    // E2 82 followed by 'a' stops at length 2 of 3: invalid, and the 'a' is left for the next
    // call.
    return {length, length == want};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Sequence sequence = utf8_sequence(bytes.substr(at));
        if (!sequence.valid) {
            return at;
        }
        at += sequence.length;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Sequence sequence = utf8_sequence(bytes);
        if (sequence.valid) {
            text.append(bytes.substr(0, sequence.length));
        } else {
            text.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(sequence.length);
    }
    return text;
}

void append_escaped(std::string& out, char c) {
    // Compared as unsigned, because a signed char holding 0x80 or above would be negative and pass
    // for a control character.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", u);
            } else {
                out += c;
            }
    }
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        append_escaped(out, c);
    }
    out += '"';
    return out;
}

}  // namespace errors
