#pragma once
// Parsing the client's first 'p' message after AuthenticationSASL: the
// mechanism it chose and its initial response.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace protocol {

struct SASLInitialResponse {
    c_strings::CStr mechanism;
    // Nothing when the client sent the length -1.
    std::optional<std::span<const std::byte>> response;
};

class ParseSASLInitialResponseError final : public errors::Error {
public:
    struct UnterminatedName {};
    struct ReadResponseLength {
        errors::IoError source;
    };
    struct InvalidResponseLength {
        std::int32_t response_length;
        errors::TextError source;
    };
    struct ResponseTooShort {
        std::size_t expected;
        std::size_t got;
    };

    // In the order of the variants.
    enum class Kind { UnterminatedName, ReadResponseLength, InvalidResponseLength, ResponseTooShort };
    using Variant = std::variant<UnterminatedName, ReadResponseLength, InvalidResponseLength, ResponseTooShort>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    ParseSASLInitialResponseError(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    Variant variant_;
};

// Bytes after the response are ignored.
errors::Result<SASLInitialResponse, ParseSASLInitialResponseError> parse_sasl_initial_response(
    std::span<const std::byte> body);

}  // namespace protocol
