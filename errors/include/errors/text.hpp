#pragma once
// Showing byte strings that are meant to be UTF-8 but may not be, as error
// texts and debug renderings do.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace errors {

// The UTF-8 sequence at the start of non-empty `bytes`: its length and
// whether it is well formed (no overlong forms, no surrogates, nothing above
// U+10FFFF). An ill-formed one has the length of its longest prefix that
// could still have begun a valid sequence (at least 1): what one U+FFFD
// replaces.
struct Utf8Sequence {
    std::size_t length;
    bool valid;
};
Utf8Sequence utf8_sequence(std::string_view bytes);

// The offset of the first byte that does not belong to a well-formed sequence.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The bytes as text, each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends one byte of a text, with quotes, backslashes and control
// characters (below 0x20, and 0x7F) escaped; other bytes as they are.
void append_escaped(std::string& out, char c);

// The text in double quotes, each byte as `append_escaped` shows it.
std::string quoted(std::string_view text);

}  // namespace errors
