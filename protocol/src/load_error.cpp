/*
 * Words the failures of loading a message and checks a length field against the buffer meant for
 * the body. message() gives a sentence for a log or a user, while debug_text() names the variant
 * and its fields. checked_body_length produces two of the variants, InvalidLength and
 * BufferTooShort; the others carry the error of a failed read or of an unrecognised type byte.
 */
#include "protocol/load_error.hpp"

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"
#include "parse_support.hpp"

namespace protocol {

// Variants with a source leave its text out here; debug_text() is where it appears. Neither
// visitor has a fallback, so a new variant must be given a text in both to compile.
std::string LoadError::message() const {
    struct Visitor {
        std::string operator()(const MessageID&) const { return "Reading message id error"; }
        std::string operator()(const Length&) const { return "Reading packet length error"; }
        std::string operator()(const InvalidLength& e) const {
            return fmt::format("Invalid length received: {}", e.length);
        }
        std::string operator()(const Body&) const { return "Reading packet body error"; }
        // The type byte is shown as a number and as a character, so 68 appears as "68 (D)".
        std::string operator()(const BufferTooShort& e) const {
            return fmt::format(
                "Provided buffer ({}) is shorter than a packet length (body_length = {}, packet_id = {} ({}), "
                "raw_length = {}).",
                e.buffer_length, e.body_length, e.packet_kind, c_strings::latin1_char(e.packet_kind), e.raw_length);
        }
        std::string operator()(const UnknownPacketKind&) const { return "Unknown packet kind received"; }
    };
    return std::visit(Visitor{}, variant());
}

std::string LoadError::debug_text() const {
    struct Visitor {
        std::string operator()(const MessageID& e) const {
            return fmt::format("MessageID {{ source: {} }}", c_strings::quoted_escaped(e.source.message()));
        }
        std::string operator()(const Length& e) const {
            return fmt::format("Length {{ source: {} }}", c_strings::quoted_escaped(e.source.message()));
        }
        std::string operator()(const InvalidLength& e) const {
            return fmt::format("InvalidLength {{ length: {} }}", e.length);
        }
        std::string operator()(const Body& e) const {
            return fmt::format("Body {{ source: {} }}", c_strings::quoted_escaped(e.source.message()));
        }
        std::string operator()(const BufferTooShort& e) const {
            return fmt::format(
                "BufferTooShort {{ packet_kind: {}, raw_length: {}, buffer_length: {}, body_length: {} }}",
                e.packet_kind, e.raw_length, e.buffer_length, e.body_length);
        }
        std::string operator()(const UnknownPacketKind& e) const {
            return fmt::format("UnknownPacketKind {{ source: {} }}", e.source.debug_text());
        }
    };
    return std::visit(Visitor{}, variant());
}

// The length field counts its own four bytes but not the type byte. A raw length of 20 thus means
// a 16-byte body, which a buffer of 10 bytes refuses and one of 16 accepts; 4 means an empty body.
errors::Result<std::size_t, LoadError> checked_body_length(std::uint8_t type_byte, std::span<const std::byte, 4> length,
                                                           std::size_t buffer_length) noexcept {
    const std::int32_t raw_length = detail::read_i32_be(length);
    // This has to come before the conversion to size_t: a raw length of 3 or a negative one would
    // otherwise wrap round to a huge body length.
    if (raw_length < 4) {
        return std::unexpected(LoadError::InvalidLength{raw_length});
    }
    const auto body_length = static_cast<std::size_t>(raw_length) - 4;
    if (buffer_length < body_length) {
        return std::unexpected(LoadError::BufferTooShort{type_byte, raw_length, buffer_length, body_length});
    }
    return body_length;
}

}  // namespace protocol
