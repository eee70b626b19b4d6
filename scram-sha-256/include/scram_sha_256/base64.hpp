#pragma once
// Base64 in the standard form of RFC 4648: alphabet A-Z a-z 0-9 + /, output
// padded with "=". Decoding is strict: the padding must be canonical and the
// bits left over after the last full byte must be zero, so every byte string
// has exactly one accepted encoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"

namespace scram_sha_256 {

// The variants of `Base64Error`, named again inside it.
namespace base64_error_variants {

// A character outside the alphabet, or "=" where no padding may stand.
struct InvalidByte {
    std::size_t offset;
    std::uint8_t byte;
};
// A length that no encoding has, even with padding added.
struct InvalidLength {
    std::size_t length;
};
// The last data character carries non-zero bits past the last byte.
struct InvalidLastSymbol {
    std::size_t offset;
    std::uint8_t byte;
};
// The padding the data length requires is missing or short.
struct InvalidPadding {};
// Well-formed, but not the number of bytes the caller needs.
struct WrongDecodedLength {
    std::size_t length;
    std::size_t expected;
};
// Longer than the buffer it is to be decoded into allows.
struct TooLong {
    std::size_t length;
    std::size_t limit;
};

// In the order of the variants.
enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding, WrongDecodedLength, TooLong };

}  // namespace base64_error_variants

class Base64Error final
    : public errors::VariantError<base64_error_variants::Kind, base64_error_variants::InvalidByte,
                                  base64_error_variants::InvalidLength, base64_error_variants::InvalidLastSymbol,
                                  base64_error_variants::InvalidPadding, base64_error_variants::WrongDecodedLength,
                                  base64_error_variants::TooLong> {
public:
    using InvalidByte = base64_error_variants::InvalidByte;
    using InvalidLength = base64_error_variants::InvalidLength;
    using InvalidLastSymbol = base64_error_variants::InvalidLastSymbol;
    using InvalidPadding = base64_error_variants::InvalidPadding;
    using WrongDecodedLength = base64_error_variants::WrongDecodedLength;
    using TooLong = base64_error_variants::TooLong;
    using VariantError::VariantError;

    std::string message() const override;
};

std::string encode_base64(std::span<const std::uint8_t> bytes);
void append_base64(std::span<const std::uint8_t> bytes, std::string& output);

errors::Result<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

// The number of bytes a text of `length` characters may decode to at most.
constexpr std::size_t decoded_length_bound(std::size_t length) { return length / 4 * 3; }

}  // namespace scram_sha_256
