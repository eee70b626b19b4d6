#pragma once
// What loading one typed message gives: its header (the body stays in the
// caller's buffer) or why loading failed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "protocol/message_kind.hpp"

namespace protocol {

template <typename Kind>
struct MessageHeader {
    Kind kind;
    // The length field as sent, at least 4.
    std::int32_t raw_length;
    // raw_length - 4: the body stands in this many first bytes of the buffer.
    std::size_t body_length;
};

// The variants of `LoadError`, named again inside it.
namespace load_error_variants {

struct MessageID {
    errors::IoError source;
};
struct Length {
    errors::IoError source;
};
struct InvalidLength {
    std::int32_t length;
};
struct Body {
    errors::IoError source;
};
struct BufferTooShort {
    std::uint8_t packet_kind;
    std::int32_t raw_length;
    std::size_t buffer_length;
    std::size_t body_length;
};
struct UnknownPacketKind {
    UnknownKind source;
};

// In the order of the variants.
enum class Kind { MessageID, Length, InvalidLength, Body, BufferTooShort, UnknownPacketKind };

}  // namespace load_error_variants

class LoadError final
    : public errors::VariantError<load_error_variants::Kind, load_error_variants::MessageID,
                                  load_error_variants::Length, load_error_variants::InvalidLength,
                                  load_error_variants::Body, load_error_variants::BufferTooShort,
                                  load_error_variants::UnknownPacketKind> {
public:
    using MessageID = load_error_variants::MessageID;
    using Length = load_error_variants::Length;
    using InvalidLength = load_error_variants::InvalidLength;
    using Body = load_error_variants::Body;
    using BufferTooShort = load_error_variants::BufferTooShort;
    using UnknownPacketKind = load_error_variants::UnknownPacketKind;
    using VariantError::VariantError;

    std::string message() const override;
    // The variant name with its named fields.
    std::string debug_text() const;
};

// Checks a frame's length against the lent buffer: the body length, or
// `InvalidLength` / `BufferTooShort`.
errors::Result<std::size_t, LoadError> checked_body_length(std::uint8_t type_byte, std::span<const std::byte, 4> length,
                                                           std::size_t buffer_length) noexcept;

}  // namespace protocol
