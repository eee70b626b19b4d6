#pragma once
// What loading one typed message gives: its header (the body stays in the
// caller's buffer) or why loading failed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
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

class LoadError final : public errors::Error {
public:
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
    using Variant = std::variant<MessageID, Length, InvalidLength, Body, BufferTooShort, UnknownPacketKind>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    LoadError(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;
    const errors::Error* source() const noexcept override;
    // The variant name with its named fields.
    std::string debug_text() const;

private:
    Variant variant_;
};

// Checks a frame's length against the lent buffer: the body length, or
// `InvalidLength` / `BufferTooShort`.
errors::Result<std::size_t, LoadError> checked_body_length(std::uint8_t type_byte, std::span<const std::byte, 4> length,
                                                           std::size_t buffer_length) noexcept;

}  // namespace protocol
