/*
 * Frames control messages on a byte stream: a 4-byte little-endian length, then that many bytes of
 * payload. Decoding takes from the front of the caller's buffer and keeps a length already read in
 * `pending_`, so one codec must serve one stream and be called again with the same buffer once
 * more bytes arrive. An empty result means no whole frame is there yet. Commands and replies share
 * this path and differ in their payload decoder and size limit, while encoding keeps no state.
 */
#include "tyrn/control/codec.hpp"

#include <fmt/format.h>

namespace tyrn::control {

// Printable ASCII other than the quote and backslash stays as it is and the rest is escaped, so
// the bytes 41 0a ff come out as b"A\n\xff".
std::string byte_string_literal(std::span<const std::uint8_t> bytes) {
    std::string out = "b\"";
    for (const std::uint8_t byte : bytes) {
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case 0: out += "\\0"; break;
            default:
                if (byte >= 0x20 && byte < 0x7f) {
                    out += static_cast<char>(byte);
                } else {
                    out += fmt::format("\\x{:02x}", byte);
                }
        }
    }
    out += '"';
    return out;
}

std::string ControlDecodeError::message() const {
    if (const auto* decoding = get_if<Decoding>()) {
        return fmt::format("Decoding error on data {}", byte_string_literal(decoding->data_frame));
    }
    return "I/O error while decoding command";
}

std::string ControlEncodeError::message() const {
    switch (kind()) {
        case Kind::Io: return "I/O error while encoding command";
        case Kind::Encoding:
            return fmt::format("Encoding error on data {}", debug_string(std::get<Encoding>(variant()).data));
        case Kind::TooBig: break;
    }
    return fmt::format("Object {} is too big", debug_string(std::get<TooBig>(variant()).data));
}

errors::Result<std::optional<ByteBuffer>, ControlDecodeError> ControlCodec::take_frame(
    ByteBuffer& buffer, std::optional<std::uint32_t> limit) {
    if (!pending_) {
        if (buffer.size() < 4) {
            return std::nullopt;
        }
        // Lowest byte first: 2c 01 00 00 gives 0x2c + 0x100 = 300. The casts come before the
        // shifts because a byte would promote to signed `int`, where a top byte of 0x80 or more
        // shifted by 24 leaves the range.
        const std::uint32_t length = static_cast<std::uint32_t>(buffer[0]) |
                                     static_cast<std::uint32_t>(buffer[1]) << 8 |
                                     static_cast<std::uint32_t>(buffer[2]) << 16 |
                                     static_cast<std::uint32_t>(buffer[3]) << 24;
        // The header leaves the buffer even when the payload isn't there yet; `pending_` then
        // stands for it, and the next call skips this block.
        buffer.erase(buffer.begin(), buffer.begin() + 4);
        pending_ = length;
    }
    // Refused before its payload is buffered: a peer can't make us hold it.
    if (limit && *pending_ > *limit) {
        return std::unexpected(ControlDecodeError(
            ControlDecodeError::Decoding{WireError::frame_too_large(*pending_, *limit), ByteBuffer{}}));
    }
    if (buffer.size() < *pending_) {
        return std::nullopt;
    }
    // A length of 0 gets here at once and gives an empty payload, which isn't the same as no
    // frame.
    ByteBuffer payload(buffer.begin(), buffer.begin() + *pending_);
    buffer.erase(buffer.begin(), buffer.begin() + *pending_);
    return payload;
}

template <typename M, typename Decode>
errors::Result<std::optional<M>, ControlDecodeError> ControlCodec::decode_with(ByteBuffer& buffer,
                                                                               std::optional<std::uint32_t> limit,
                                                                               Decode decode) {
    auto frame = take_frame(buffer, limit);
    if (!frame) {
        return std::unexpected(std::move(frame.error()));
    }
    if (!*frame) {
        return std::nullopt;
    }
    WireReader in(**frame);
    auto message = decode(in);
    if (!message) {
        return std::unexpected(
            ControlDecodeError(ControlDecodeError::Decoding{std::move(message.error()), std::move(**frame)}));
    }
    // Makes the next call read a new header; left set, the next frame's header would be cut off as
    // payload.
    pending_.reset();
    return std::optional<M>(std::move(*message));
}

errors::Result<std::optional<ControlCommand>, ControlDecodeError> ControlCodec::decode_command(ByteBuffer& buffer) {
    return decode_with<ControlCommand>(buffer, max_command_payload,
                                       [](WireReader& in) { return tyrn::control::decode_command(in); });
}

errors::Result<std::optional<ControlReply>, ControlDecodeError> ControlCodec::decode_reply(ByteBuffer& buffer) {
    // Replies have no size limit, unlike commands.
    return decode_with<ControlReply>(buffer, std::nullopt,
                                     [](WireReader& in) { return tyrn::control::decode_reply(in); });
}

namespace {
template <typename M>
errors::Result<std::optional<M>, ControlDecodeError> at_eof(errors::Result<std::optional<M>, ControlDecodeError> last,
                                                            const ByteBuffer& buffer) {
    // Errors and decoded messages pass through. With neither, leftover bytes can't grow into a
    // frame any more, so they are reported as an error.
    if (!last || *last || buffer.empty()) {
        return last;
    }
    return std::unexpected(
        ControlDecodeError(errors::IoError::custom(errors::IoError::Kind::Other, "bytes remaining on stream")));
}
}  // namespace

errors::Result<std::optional<ControlCommand>, ControlDecodeError> ControlCodec::decode_command_eof(ByteBuffer& buffer) {
    return at_eof(decode_command(buffer), buffer);
}

errors::Result<std::optional<ControlReply>, ControlDecodeError> ControlCodec::decode_reply_eof(ByteBuffer& buffer) {
    return at_eof(decode_reply(buffer), buffer);
}

errors::Result<void, ControlEncodeError> ControlCodec::encode(ControlMessage message, ByteBuffer& out) const {
    // Both size failures are found before anything is written, so `out` is then unchanged.
    // `message` is taken by value so that it can be moved into the error.
    auto size = encoded_size(message);
    if (!size) {
        return std::unexpected(
            ControlEncodeError(ControlEncodeError::Encoding{std::move(size.error()), std::move(message)}));
    }
    if (*size > 0xFFFF'FFFFULL) {
        return std::unexpected(ControlEncodeError(ControlEncodeError::TooBig{std::move(message)}));
    }
    out.reserve(out.size() + 4 + *size);
    WireWriter writer(out);
    // The length goes first, so `encoded_size` must agree to the byte with what `encode` writes,
    // or the reader loses its place in the stream.
    writer.u32(static_cast<std::uint32_t>(*size));
    if (const auto* command = std::get_if<ControlCommand>(&message)) {
        tyrn::control::encode(writer, *command);
    } else {
        tyrn::control::encode(writer, std::get<ControlReply>(message));
    }
    return {};
}

}  // namespace tyrn::control
