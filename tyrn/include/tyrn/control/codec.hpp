#pragma once
// Control frames: a 32-bit little-endian payload length, then one message.
// The pooler decodes commands and encodes replies; the control client the
// other way round.
//
//   ControlCodec codec;
//   buffer.insert(buffer.end(), received...);
//   auto command = codec.decode_command(buffer);   // nullopt: more bytes needed
//   codec.encode(reply, out);                      // appends one frame or nothing

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "tyrn/control/protocol.hpp"
#include "tyrn/control/wire.hpp"

namespace tyrn::control {

using ByteBuffer = std::vector<std::uint8_t>;

// A command frame announcing more payload than this is refused before any of
// it is buffered: commands are 4 bytes. Replies have no limit.
inline constexpr std::uint32_t max_command_payload = 64 * 1024;

// b"..." with printable ASCII as itself, \n \r \t \\ \" \0, and \xNN otherwise.
std::string byte_string_literal(std::span<const std::uint8_t> bytes);

// The variants of `ControlDecodeError`, named again inside it.
namespace decode_error_variants {

struct Io {
    errors::IoError source;
};
struct Decoding {
    WireError source;
    ByteBuffer data_frame;
};

// In the order of the variants.
enum class Kind { Io, Decoding };

}  // namespace decode_error_variants

// Why reading a frame failed.
class ControlDecodeError final
    : public errors::VariantError<decode_error_variants::Kind, decode_error_variants::Io,
                                  decode_error_variants::Decoding> {
public:
    using Io = decode_error_variants::Io;
    using Decoding = decode_error_variants::Decoding;
    using VariantError::VariantError;

    ControlDecodeError(errors::IoError error) : VariantError(Io{std::move(error)}) {}  // NOLINT: implicit on purpose

    // "I/O error while decoding command" or "Decoding error on data b\"...\"".
    std::string message() const override;
};

// The variants of `ControlEncodeError`, named again inside it.
namespace encode_error_variants {

struct Io {
    errors::IoError source;
};
struct Encoding {
    WireError source;
    ControlMessage data;
};
struct TooBig {
    ControlMessage data;
};

// In the order of the variants.
enum class Kind { Io, Encoding, TooBig };

}  // namespace encode_error_variants

// Why writing a frame failed.
class ControlEncodeError final
    : public errors::VariantError<encode_error_variants::Kind, encode_error_variants::Io,
                                  encode_error_variants::Encoding, encode_error_variants::TooBig> {
public:
    using Io = encode_error_variants::Io;
    using Encoding = encode_error_variants::Encoding;
    using TooBig = encode_error_variants::TooBig;
    using VariantError::VariantError;

    ControlEncodeError(errors::IoError error) : VariantError(Io{std::move(error)}) {}  // NOLINT: implicit on purpose

    // "I/O error while encoding command", "Encoding error on data {}",
    // "Object {} is too big" (the message's printed form).
    std::string message() const override;
};

// The decoder's progress between calls; encoding keeps no state.
class ControlCodec {
public:
    // One message from the front of `buffer` (its bytes removed), nothing
    // while the frame is incomplete, or the error of a bad frame.
    errors::Result<std::optional<ControlCommand>, ControlDecodeError> decode_command(ByteBuffer& buffer);
    errors::Result<std::optional<ControlReply>, ControlDecodeError> decode_reply(ByteBuffer& buffer);

    // The last call once the peer has closed: nothing when no byte of a frame
    // is left; an Io error ("bytes remaining on stream") when part of one is.
    errors::Result<std::optional<ControlCommand>, ControlDecodeError> decode_command_eof(ByteBuffer& buffer);
    errors::Result<std::optional<ControlReply>, ControlDecodeError> decode_reply_eof(ByteBuffer& buffer);

    // Appends one frame, or nothing and the error (which keeps the message).
    errors::Result<void, ControlEncodeError> encode(ControlMessage message, ByteBuffer& out) const;

    // Whether a length was read and its payload is awaited.
    std::optional<std::uint32_t> pending_length() const noexcept { return pending_; }

private:
    // The payload of the next complete frame, if any.
    errors::Result<std::optional<ByteBuffer>, ControlDecodeError> take_frame(ByteBuffer& buffer,
                                                                             std::optional<std::uint32_t> limit);
    template <typename M, typename Decode>
    errors::Result<std::optional<M>, ControlDecodeError> decode_with(ByteBuffer& buffer,
                                                                     std::optional<std::uint32_t> limit, Decode decode);

    std::optional<std::uint32_t> pending_;
};

}  // namespace tyrn::control
