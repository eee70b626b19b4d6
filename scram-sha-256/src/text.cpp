#include "text.hpp"

#include <fmt/format.h>

namespace scram_sha_256::detail {

namespace {

// Scans the sequence starting at `at`. Returns its length and whether it is
// well formed; an ill-formed one reports the length of its maximal prefix
// that could still have started a valid sequence (at least 1), which is what
// one U+FFFD replaces.
struct Scan {
    std::size_t length;
    bool valid;
};

Scan scan_sequence(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t want = 0;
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
        return {1, false};
    }
    std::size_t length = 1;
    while (length < want && at + length < bytes.size()) {
        const unsigned char next = byte(at + length);
        const unsigned char lo = length == 1 ? low : 0x80;
        const unsigned char hi = length == 1 ? high : 0xBF;
        if (next < lo || next > hi) {
            break;
        }
        ++length;
    }
    return {length, length == want};
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Scan scan = scan_sequence(bytes, at);
        if (!scan.valid) {
            return at;
        }
        at += scan.length;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Scan scan = scan_sequence(bytes, at);
        if (scan.valid) {
            text.append(bytes.substr(at, scan.length));
        } else {
            text.append("\xEF\xBF\xBD");
        }
        at += scan.length;
    }
    return text;
}

std::string debug_quoted(std::string_view bytes) {
    const std::string text = lossy_utf8(bytes);
    std::string quoted = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            case '\0': quoted += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    quoted += fmt::format("\\u{{{:x}}}", u);
                } else {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

std::string debug_optional(const std::optional<std::string>& bytes) {
    return bytes ? "Some(" + debug_quoted(*bytes) + ")" : std::string("None");
}

}  // namespace scram_sha_256::detail
