#pragma once
// The fixed-width binary encoding as the control protocol uses it:
// little-endian integers at full width, a 32-bit index per enumeration,
// 64-bit counts for strings and sequences, one byte for an optional value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "fixed_wire/reader.hpp"
#include "fixed_wire/writer.hpp"
#include "stats/types.hpp"
#include "tyrn/control/protocol.hpp"

namespace tyrn::control {

// Why a value could not be encoded or decoded.
class WireError final : public errors::Error {
public:
    enum class Kind {
        UnexpectedEnd,   // the payload ends inside a value
        InvalidVariant,  // an enumeration index out of range
        InvalidOption,   // an optional-value byte other than 0 or 1
        InvalidUtf8,     // a string that is not UTF-8
        AddressTooLong,  // a Unix path longer than 107 bytes
        FrameTooLarge,   // a command frame longer than the limit
    };

    static WireError unexpected_end();
    // invalid value: integer `{index}`, expected variant index 0 <= i < {count}
    static WireError invalid_variant(std::uint32_t index, std::uint32_t count);
    static WireError invalid_option(std::uint8_t tag);
    static WireError invalid_utf8();
    static WireError address_too_long(const connection::TooLong& error);
    static WireError frame_too_large(std::uint64_t length, std::uint64_t limit);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override { return text_; }

private:
    WireError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// Appends encoded values to a byte buffer, which grows as needed.
class WireWriter {
public:
    explicit WireWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t value);
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void bytes(std::span<const std::uint8_t> bytes);
    // 64-bit count, then the bytes.
    void string(std::string_view text);

private:
    fixed_wire::Writer out_;
};

// Reads encoded values from the front of a payload.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> in) : in_(in) {}
    errors::Result<std::uint8_t, WireError> u8();
    errors::Result<std::uint16_t, WireError> u16();
    errors::Result<std::uint32_t, WireError> u32();
    errors::Result<std::uint64_t, WireError> u64();
    errors::Result<std::span<const std::uint8_t>, WireError> bytes(std::size_t count);
    // 64-bit count, then UTF-8 bytes.
    errors::Result<std::string, WireError> string();
    // A 32-bit index below `count`.
    errors::Result<std::uint32_t, WireError> variant_index(std::uint32_t count);
    // A 64-bit element count, refused as the end of data when what is left
    // cannot hold that many elements of at least `min_element_size` bytes.
    errors::Result<std::uint64_t, WireError> count(std::size_t min_element_size);
    std::size_t remaining() const noexcept { return in_.remaining(); }

private:
    fixed_wire::Reader in_;
};

// Encoded sizes; a Unix path that is not UTF-8 fails.
errors::Result<std::uint64_t, WireError> encoded_size(const connection::ConnectionAddress& address);
errors::Result<std::uint64_t, WireError> encoded_size(const stats::ServerState& state);
errors::Result<std::uint64_t, WireError> encoded_size(const ControlMessage& message);

// Writers; call them only for values whose size was computed.
void encode(WireWriter& out, const connection::ConnectionAddress& address);
void encode(WireWriter& out, const stats::ConnectionStats& stats);
void encode(WireWriter& out, const stats::ServerState& state);
void encode(WireWriter& out, ControlCommand command);
void encode(WireWriter& out, const ControlReply& reply);

// Readers.
errors::Result<connection::ConnectionAddress, WireError> decode_connection_address(WireReader& in);
errors::Result<stats::ConnectionStats, WireError> decode_connection_stats(WireReader& in);
errors::Result<stats::ServerState, WireError> decode_server_state(WireReader& in);
errors::Result<ControlCommand, WireError> decode_command(WireReader& in);
errors::Result<ControlReply, WireError> decode_reply(WireReader& in);

}  // namespace tyrn::control
