/*
 * Turns a byte stream into control messages and back. Reading alternates between the codec and the
 * stream: received bytes gather in in_, and the codec is asked for a message before each read.
 * Sending encodes into out_ and writes that buffer whole. A read fault or the end of the stream
 * sets read_failed_, which closes the reading side for later calls.
 */
#include "tyrn/control/framed.hpp"

#include <array>

#include <boost/asio/buffer.hpp>

namespace tyrn::control {

namespace {

using CommandResult = errors::Result<std::optional<ControlCommand>, ControlDecodeError>;
using ReplyResult = errors::Result<std::optional<ControlReply>, ControlDecodeError>;

CommandResult command_of(ControlCodec& codec, ByteBuffer& in) { return codec.decode_command(in); }
CommandResult command_at_eof(ControlCodec& codec, ByteBuffer& in) { return codec.decode_command_eof(in); }
ReplyResult reply_of(ControlCodec& codec, ByteBuffer& in) { return codec.decode_reply(in); }
ReplyResult reply_at_eof(ControlCodec& codec, ByteBuffer& in) { return codec.decode_reply_eof(in); }

constexpr std::size_t read_chunk = 4096;

}  // namespace

template <typename M, typename Decode, typename DecodeEof>
boost::asio::awaitable<errors::Result<std::optional<M>, ControlDecodeError>> ControlFramed::next(Decode decode,
                                                                                                 DecodeEof decode_eof) {
    // After a fault or the end of the stream, each later call gives an empty optional, so an error
    // is reported once.
    if (read_failed_) {
        co_return std::nullopt;
    }
    std::array<std::uint8_t, read_chunk> chunk{};
    for (;;) {
        // Decoding comes before reading because one read can bring several messages: those still
        // in in_ must be handed out before waiting on a peer that may send nothing more.
        auto decoded = decode(codec_, in_);
        if (!decoded) {
            read_failed_ = true;
            co_return decoded;
        }
        if (*decoded) {
            co_return decoded;
        }
        auto read = co_await stream_.read_some(boost::asio::buffer(chunk));
        if (!read) {
            read_failed_ = true;
            co_return std::unexpected(ControlDecodeError(std::move(read.error())));
        }
        if (*read == 0) {
            read_failed_ = true;
            co_return decode_eof(codec_, in_);
        }
        in_.insert(in_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read));
    }
}

boost::asio::awaitable<CommandResult> ControlFramed::next_command() {
    co_return co_await next<ControlCommand>(&command_of, &command_at_eof);
}

boost::asio::awaitable<ReplyResult> ControlFramed::next_reply() {
    co_return co_await next<ControlReply>(&reply_of, &reply_at_eof);
}

boost::asio::awaitable<errors::Result<void, ControlEncodeError>> ControlFramed::send(ControlMessage message) {
    auto encoded = codec_.encode(std::move(message), out_);
    if (!encoded) {
        co_return encoded;
    }
    auto written = co_await stream_.write_all(boost::asio::buffer(out_));
    // Cleared before the result is checked, so that bytes of a failed write are not sent again in
    // front of the next message.
    out_.clear();
    if (!written) {
        co_return std::unexpected(ControlEncodeError(std::move(written.error())));
    }
    co_return errors::Result<void, ControlEncodeError>{};
}

}  // namespace tyrn::control
