#pragma once
// Parsing the client's first 'p' message after AuthenticationSASL: the
// mechanism it chose and its initial response.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"

namespace protocol {

struct SASLInitialResponse {
    c_strings::CStr mechanism;
    // Nothing when the client sent the length -1.
    std::optional<std::span<const std::byte>> response;
};

// The variants of `ParseSASLInitialResponseError`, named again inside it.
namespace sasl_response_error_variants {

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

}  // namespace sasl_response_error_variants

class ParseSASLInitialResponseError final
    : public errors::VariantError<sasl_response_error_variants::Kind, sasl_response_error_variants::UnterminatedName,
                                  sasl_response_error_variants::ReadResponseLength,
                                  sasl_response_error_variants::InvalidResponseLength,
                                  sasl_response_error_variants::ResponseTooShort> {
public:
    using UnterminatedName = sasl_response_error_variants::UnterminatedName;
    using ReadResponseLength = sasl_response_error_variants::ReadResponseLength;
    using InvalidResponseLength = sasl_response_error_variants::InvalidResponseLength;
    using ResponseTooShort = sasl_response_error_variants::ResponseTooShort;
    using VariantError::VariantError;

    std::string message() const override;
};

// Bytes after the response are ignored.
errors::Result<SASLInitialResponse, ParseSASLInitialResponseError> parse_sasl_initial_response(
    std::span<const std::byte> body);

}  // namespace protocol
