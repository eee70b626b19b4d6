/*
 * Parses a SASL initial response: a zero-terminated mechanism name, a four-byte big-endian length
 * and that many response bytes. Each step checks what is left before reading it, so the error
 * alternative tells how far the parse got.
 */
#include "protocol/sasl_initial_response.hpp"

#include <fmt/format.h>

#include "parse_support.hpp"

namespace protocol {

std::string ParseSASLInitialResponseError::message() const {
    struct Visitor {
        std::string operator()(const UnterminatedName&) const { return "Unterminated authentication mechanism name"; }
        std::string operator()(const ReadResponseLength&) const { return "Unable to read the initial response length"; }
        std::string operator()(const InvalidResponseLength& e) const {
            return fmt::format("Invalid response length {}", e.response_length);
        }
        std::string operator()(const ResponseTooShort& e) const {
            return fmt::format("Initial response too short: expected {} bytes, but got {} bytes", e.expected, e.got);
        }
    };
    return std::visit(Visitor{}, variant());
}

errors::Result<SASLInitialResponse, ParseSASLInitialResponseError> parse_sasl_initial_response(
    std::span<const std::byte> body) {
    using Error = ParseSASLInitialResponseError;
    const auto mechanism = detail::leading_c_string(body);
    if (!mechanism) {
        return std::unexpected(Error::UnterminatedName{});
    }
    const auto rest = body.subspan(mechanism->size_with_nul());
    if (rest.size() < 4) {
        return std::unexpected(Error::ReadResponseLength{detail::fill_error()});
    }
    const std::int32_t length = detail::read_i32_be(rest);
    // A length of -1 means that no response was sent, which differs from a length of 0, an empty
    // response. This test must come before the one for negative lengths, which would reject it.
    if (length == -1) {
        return SASLInitialResponse{*mechanism, std::nullopt};
    }
    if (length < 0) {
        return std::unexpected(Error::InvalidResponseLength{length, detail::conversion_error()});
    }
    const auto after = rest.subspan(4);
    // The cast to an unsigned size is sound only because negative lengths have returned by now.
    const auto expected = static_cast<std::size_t>(length);
    if (after.size() < expected) {
        return std::unexpected(Error::ResponseTooShort{expected, after.size()});
    }
    // Bytes past the stated length are ignored: a length of 3 with 5 bytes left keeps the first 3.
    return SASLInitialResponse{*mechanism, after.first(expected)};
}

}  // namespace protocol
