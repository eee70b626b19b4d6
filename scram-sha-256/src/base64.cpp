/*
 * Encodes bytes as padded base64 with the standard alphabet and decodes it strictly. Decoding
 * checks the total length, then the padding, then each character, and only then builds the bytes,
 * so text with a wrong length or a foreign character fails before anything is allocated for the
 * result. Unused bits in the last symbol must be zero, which leaves exactly one accepted text for
 * each byte sequence. The encoder and the lookup table used for decoding are both driven by the
 * one alphabet string.
 */
#include "scram_sha_256/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace scram_sha_256 {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values run from 0 to 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t not_a_symbol = 0xFF;

// Runs at compile time and inverts the alphabet: "A" maps to 0 and "/" to 63. Every other byte,
// "=" included, keeps the marker.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_a_symbol);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> decode_table = make_decode_table();

}  // namespace

std::string Base64Error::message() const {
    // There is no catch-all overload, so a new error variant does not compile until it has a text
    // here.
    struct Visitor {
        std::string operator()(const InvalidByte& e) const {
            return fmt::format("Invalid base64 byte {} at offset {}", e.byte, e.offset);
        }
        std::string operator()(const InvalidLength& e) const {
            return fmt::format("Invalid base64 length {}", e.length);
        }
        std::string operator()(const InvalidLastSymbol& e) const {
            return fmt::format("Invalid last base64 symbol {} at offset {}", e.byte, e.offset);
        }
        std::string operator()(const InvalidPadding&) const { return "Invalid base64 padding"; }
        std::string operator()(const WrongDecodedLength& e) const {
            return fmt::format("Base64 value decodes to {} bytes instead of {}", e.length, e.expected);
        }
        std::string operator()(const TooLong& e) const {
            return fmt::format("Base64 value of {} characters is longer than the limit of {}", e.length, e.limit);
        }
    };
    return std::visit(Visitor{}, variant());
}

// Appends after whatever `output` already holds. Each three bytes form a 24-bit group that is cut
// into four 6-bit indexes: 4D 61 6E gives 19, 22, 5 and 46, which is "TWFu".
void append_base64(std::span<const std::uint8_t> bytes, std::string& output) {
    // Four characters for each started group of three bytes, so 32 bytes need 34 / 3 * 4 = 44.
    output.reserve(output.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        output += alphabet[(group >> 18) & 63];
        output += alphabet[(group >> 12) & 63];
        output += alphabet[(group >> 6) & 63];
        output += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // The 8 bits are filled up with zeros to 12, enough for two symbols: 4D becomes "TQ==". Two
    // left-over bytes fill 18 bits and three symbols in the same way.
    if (rest == 1) {
        const std::uint32_t group = bytes[i] << 16;
        output += alphabet[(group >> 18) & 63];
        output += alphabet[(group >> 12) & 63];
        output += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        output += alphabet[(group >> 18) & 63];
        output += alphabet[(group >> 12) & 63];
        output += alphabet[(group >> 6) & 63];
        output += '=';
    }
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text;
    append_base64(bytes, text);
    return text;
}

errors::Result<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
    // A single left-over character carries 6 bits, less than a byte, so no added padding could
    // make this length valid.
    if (text.size() % 4 == 1) {
        return std::unexpected(Base64Error::InvalidLength{text.size()});
    }
    if (text.size() % 4 != 0) {
        // Two or three characters left over: their padding is missing or short.
        return std::unexpected(Base64Error::InvalidPadding{});
    }
    std::size_t padding = 0;
    // At most two characters are taken as padding. In "A===" the second character therefore stays
    // in the data and is rejected by the loop below.
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t data_length = text.size() - padding;
    for (std::size_t i = 0; i < data_length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (decode_table[c] == not_a_symbol) {
            return std::unexpected(Base64Error::InvalidByte{i, c});
        }
    }
    // An "=" before the padding counts as an invalid byte above, so any
    // padding that got here is the one the data length requires.

    std::vector<std::uint8_t> bytes;
    bytes.reserve(data_length / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        // `accumulator` holds only bits not yet emitted, fewer than 8 before each step, so the
        // shift cannot overflow.
        accumulator = (accumulator << 6) | decode_table[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1U << bits) - 1;
        }
    }
    // What remains are the 0, 2 or 4 filler bits of the last symbol. "TQ==" leaves zeros, while
    // "TR==" has the same byte but leaves 0001 and is refused. A non-zero remainder implies at
    // least one data character, so `last` does not wrap.
    if (accumulator != 0) {
        const std::size_t last = data_length - 1;
        return std::unexpected(Base64Error::InvalidLastSymbol{last, static_cast<std::uint8_t>(text[last])});
    }
    return bytes;
}

}  // namespace scram_sha_256
