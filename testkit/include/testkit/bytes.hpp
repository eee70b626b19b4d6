#pragma once
// Raw bytes for tests, held in std::string, spelt in hexadecimal, and their
// rendering in messages.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// bytes({0x00, 0x00, 0x00, 0x08}) -> a 4-byte string.
std::string bytes(std::initializer_list<std::uint8_t> values);

// "00 00 00 08 04 d2 16 2f"; longer inputs are cut after `limit` bytes with "... (N bytes)".
std::string hex(std::string_view data, std::size_t limit = 256);

// The bytes that hexadecimal digits spell, blanks between them ignored:
// bytes_from_hex("04000000 02000000") -> {4, 0, 0, 0, 2, 0, 0, 0}. Throws
// std::invalid_argument on any other character or an odd number of digits.
std::vector<std::uint8_t> bytes_from_hex(std::string_view digits);

// Printable ASCII as is, other bytes as \xNN: "Q\x00\x00\x00\x0dSELECT 1\x00".
std::string escaped(std::string_view data, std::size_t limit = 256);

}  // namespace testkit
