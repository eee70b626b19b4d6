#pragma once
// How received bytes are shown in messages and logs. Servers may send
// anything, so these never fail on content.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace c_strings {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::byte> bytes);
std::string lossy_utf8(std::string_view bytes);

// Printable ASCII as is; \t \r \n \' \" \\ for those; \xNN (lower-case hex)
// for every other byte.
std::string escape_ascii(std::span<const std::byte> bytes);
std::string escape_ascii(std::string_view bytes);
// The same between double quotes.
std::string quoted_escaped(std::span<const std::byte> bytes);
std::string quoted_escaped(std::string_view bytes);

// The byte taken as the character U+0000..U+00FF, in UTF-8.
std::string latin1_char(std::uint8_t byte);
// That character as a quoted character literal: 'A', '\'', '\0', '\u{7f}'.
std::string char_literal(std::uint8_t byte);

}  // namespace c_strings
