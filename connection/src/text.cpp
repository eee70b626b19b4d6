/*
 * Walks a byte string one UTF-8 sequence at a time and builds its quoted debug text, choosing for
 * each sequence between byte escapes, an ASCII escape, a code point escape and a plain copy.
 */
#include "text.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace connection::text {

namespace {

// U+0080 to U+009F, encoded as C2 80 to C2 9F.
bool is_c1_control(std::string_view character) {
    return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
           static_cast<unsigned char>(character[1]) <= 0x9F;
}

}  // namespace

std::string debug_quoted(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const errors::Utf8Sequence sequence = errors::utf8_sequence(bytes);
        const std::string_view part = bytes.substr(0, sequence.length);
        if (!sequence.valid) {
            for (const char byte : part) {
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(byte));
            }
        } else if (part.size() == 1) {
            errors::append_escaped(out, part[0]);
        } else if (is_c1_control(part)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(part[1]));
        } else {
            out.append(part);
        }
        // The length must be at least 1 for invalid input too, or the loop would not end.
        bytes.remove_prefix(sequence.length);
    }
    out += '"';
    return out;
}

}  // namespace connection::text
