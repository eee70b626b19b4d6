/*
 * Converts between raw bytes and text for tests: byte lists and hexadecimal digits become data,
 * and data becomes a printable form cut off at a limit.
 */
#include "testkit/bytes.hpp"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace testkit {

std::string bytes(std::initializer_list<std::uint8_t> values) {
    std::string out;
    for (std::uint8_t value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// With a limit of 2, the five bytes 01 to 05 give "01 02 ... (5 bytes)"; the count is the full
// size, not the part left out.
std::string hex(std::string_view data, std::size_t limit) {
    std::string out;
    const std::size_t shown = std::min(data.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += fmt::format("{:02x}", static_cast<unsigned char>(data[i]));
    }
    if (shown < data.size()) {
        out += fmt::format(" ... ({} bytes)", data.size());
    }
    return out;
}

// Only the space character is skipped, and digits are paired after that, so "0a ff" gives 10 and
// 255, and "a b" gives the single byte 0xab.
std::vector<std::uint8_t> bytes_from_hex(std::string_view digits) {
    std::string kept;
    for (char c : digits) {
        if (c == ' ') continue;
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            throw std::invalid_argument(fmt::format("not a hexadecimal digit: '{}'", c));
        }
        kept += c;
    }
    if (kept.size() % 2 != 0) {
        throw std::invalid_argument(fmt::format("an odd number of hexadecimal digits: {}", kept.size()));
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < kept.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(kept.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string escaped(std::string_view data, std::size_t limit) {
    std::string out;
    const std::size_t shown = std::min(data.size(), limit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        // The backslash is escaped too, as \x5c, so a backslash in the data can't be mistaken for
        // the start of an escape.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    if (shown < data.size()) {
        out += fmt::format("... ({} bytes)", data.size());
    }
    return out;
}

}  // namespace testkit
