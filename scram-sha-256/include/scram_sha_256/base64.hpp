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

namespace scram_sha_256 {

class Base64Error final : public errors::Error {
public:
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
    using Variant =
        std::variant<InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding, WrongDecodedLength, TooLong>;

    // Implicit from any variant, so that a variant converts straight to a Result's error.
    template <typename Alternative>
        requires std::is_constructible_v<Variant, Alternative&&>
    Base64Error(Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant(std::forward<Alternative>(alternative)) {}
    std::string message() const override;

    Variant variant;
};

std::string encode_base64(std::span<const std::uint8_t> bytes);
void append_base64(std::span<const std::uint8_t> bytes, std::string& output);

errors::Result<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text);

// The number of bytes a text of `length` characters may decode to at most.
constexpr std::size_t decoded_length_bound(std::size_t length) { return length / 4 * 3; }

}  // namespace scram_sha_256
