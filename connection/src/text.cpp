#include "text.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace connection::text {

namespace {

struct Decoded {
    std::optional<char32_t> code_point;  // nothing for an invalid sequence
    std::size_t length;                  // bytes taken, at least 1
};

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Decodes one character at the start of `bytes`; an invalid sequence takes
// its longest prefix that could still have begun a valid one.
Decoded decode(std::string_view bytes) {
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (first < 0x80) {
        return {first, 1};
    }
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;
    if (in(first, 0xC2, 0xDF)) {
        length = 2;
        value = first & 0x1F;
    } else if (in(first, 0xE0, 0xEF)) {
        length = 3;
        value = first & 0x0F;
        if (first == 0xE0) second_low = 0xA0;
        if (first == 0xED) second_high = 0x9F;
    } else if (in(first, 0xF0, 0xF4)) {
        length = 4;
        value = first & 0x07;
        if (first == 0xF0) second_low = 0x90;
        if (first == 0xF4) second_high = 0x8F;
    } else {
        return {std::nullopt, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            return {std::nullopt, i};
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const bool fits = i == 1 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
        if (!fits) {
            return {std::nullopt, i};
        }
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode(bytes);
        if (d.code_point) {
            out.append(bytes.substr(0, d.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string debug_quoted(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const Decoded d = decode(bytes);
        if (!d.code_point) {
            for (std::size_t i = 0; i < d.length; ++i) {
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
            }
        } else {
            switch (const char32_t c = *d.code_point) {
                case U'\0': out += "\\0"; break;
                case U'\t': out += "\\t"; break;
                case U'\r': out += "\\r"; break;
                case U'\n': out += "\\n"; break;
                case U'"': out += "\\\""; break;
                case U'\\': out += "\\\\"; break;
                default:
                    if (is_control(c)) {
                        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                    } else {
                        out.append(bytes.substr(0, d.length));
                    }
            }
        }
        bytes.remove_prefix(d.length);
    }
    out += '"';
    return out;
}

}  // namespace connection::text
