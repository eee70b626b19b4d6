/*
 * Turns the typed parse errors of the SCRAM messages into text. Each message() either formats its
 * own fields or visits the variant it holds and picks the handler for the active alternative.
 * Bytes that come from the peer are made printable first, through byte_as_char for a single byte
 * and errors::lossy_utf8 for a sequence, because they need not be valid UTF-8.
 */
#include "scram_sha_256/parse_errors.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"
#include "errors/variant_error.hpp"

namespace scram_sha_256 {

namespace {

// A byte shown as the character with that code (bytes above 0x7F as the
// Latin-1 character of that value).
std::string byte_as_char(std::uint8_t byte) {
    // An ASCII byte is already its own UTF-8 encoding. That includes control characters, which are
    // passed through unescaped.
    if (byte < 0x80) {
        return std::string(1, static_cast<char>(byte));
    }
    // Two-byte UTF-8: the top two bits go into the lead byte and the low six into the continuation
    // byte. For 0xE9, 0xE9 >> 6 is 3 and gives 0xC3, and 0xE9 & 0x3F is 0x29 and gives 0xA9.
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

}  // namespace

std::string Utf8Error::message() const { return fmt::format("invalid UTF-8 sequence at byte {}", valid_up_to); }

std::string IntParseError::message() const {
    switch (kind) {
        case Kind::Empty: return "cannot parse a number from an empty text";
        case Kind::InvalidDigit: return "invalid digit in the number";
        case Kind::Overflow: return "number too large for an unsigned 32-bit integer";
    }
    // The switch has no default, so a kind outside the three cases ends up here.
    return "invalid number";
}

std::string ProofInvalidLength::message() const { return fmt::format("Invalid proof length {}", length); }

std::string VerifierInvalidLength::message() const { return fmt::format("Invalid verifier length {}", length); }

std::string DecodeError::message() const {
    return std::visit(errors::Overloaded{
                          [](const MissingEscaped&) { return std::string("Missing characters after an escape '='"); },
                          [](const UnknownEscape& e) {
                              return fmt::format("Unknown escape sequence {}", errors::lossy_utf8(e.sequence));
                          },
                      },
                      variant());
}

// The text names the attribute by its one-letter name but not the nested cause, so a caller who
// wants the reason for a failed value must look at the error itself.
std::string ParseError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const AttributeNameMissing&) { return std::string("Attribute name is missing"); },
            [](const UnknownName& e) { return fmt::format("Unknown attribute name {}", byte_as_char(e.name)); },
            [](const MissingEqualSign& e) {
                return fmt::format("The equal sign is missing for the attribute '{}'", byte_as_char(e.name));
            },
            [](const DecodeValue& e) {
                return fmt::format("Unable to decode an attribute '{}' value", byte_as_char(e.name));
            },
            [](const NonUtf8Iterations& e) {
                // Here the count is still raw bytes that failed UTF-8 decoding, so it needs the
                // lossy conversion; the next handler can format its value directly.
                return fmt::format("Non-UTF8 iterations count {}", errors::lossy_utf8(e.iterations));
            },
            [](const IterationsInvalidNumber& e) {
                return fmt::format("Invalid number for iterations count: {}", e.iterations);
            },
            [](const ParseProof&) { return std::string("Malformed proof"); },
            [](const ParseVerifier&) { return std::string("Malformed verifier"); },
        },
        variant());
}


std::string ParseGS2BindingFlagError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const MissingGS2CbindFlag&) { return std::string("Missing `gs2-cbind-flag`"); },
            [](const MissingCbName&) { return std::string("Missing `cb-name` after `p=`"); },
            [](const UnknownGS2CbindFlag& e) {
                return fmt::format("Unknown `gs2-cbind-flag` {}", byte_as_char(e.flag));
            },
            [](const UnknownBindingName& e) { return fmt::format("Unknown channel binding name {}", e.binding_name); },
        },
        variant());
}

// Three stages can fail here: the base64 decoding, the flag inside the decoded data, and the
// authorization identity that follows it.
std::string ParseChannelBindingError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const DecodeChannelBinding&) {
                return std::string("Unable to base64 decode the `channel-binding` data");
            },
            [](const MissingGS2CbindFlagBuffer&) { return std::string("Missing `gs2-cbind-flag`"); },
            [](const ChannelBindingGS2Parse&) {
                return std::string("Unable to parse a `gs2-cbind-flag` in the channel binding attribute");
            },
            [](const MissingAuthzid&) { return std::string("Missing `authzid`"); },
            [](const AuthzIdWrong&) { return std::string("Authorization identity doesn't start with `a=`"); },
        },
        variant());
}


}  // namespace scram_sha_256
