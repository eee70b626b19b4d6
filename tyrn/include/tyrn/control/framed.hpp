#pragma once
// A connection read and written in control frames. Reading yields messages
// until the peer closes; sending encodes one frame and writes it out whole.
// After a decoding error the reading side yields nothing more.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "connection/stream.hpp"
#include "tyrn/control/codec.hpp"

namespace tyrn::control {

class ControlFramed {
public:
    explicit ControlFramed(connection::ConnectionStream stream) : stream_(std::move(stream)) {}

    // The next command (pooler side) or reply (client side); nothing once the
    // peer closed cleanly.
    boost::asio::awaitable<errors::Result<std::optional<ControlCommand>, ControlDecodeError>> next_command();
    boost::asio::awaitable<errors::Result<std::optional<ControlReply>, ControlDecodeError>> next_reply();

    // Encodes and flushes one frame.
    boost::asio::awaitable<errors::Result<void, ControlEncodeError>> send(ControlMessage message);

    // Shuts the sending direction.
    boost::asio::awaitable<errors::Result<void, errors::IoError>> shutdown() { return stream_.shutdown(); }

    connection::ConnectionStream& stream() noexcept { return stream_; }

private:
    template <typename M, typename Decode, typename DecodeEof>
    boost::asio::awaitable<errors::Result<std::optional<M>, ControlDecodeError>> next(Decode decode,
                                                                                      DecodeEof decode_eof);

    connection::ConnectionStream stream_;
    ControlCodec codec_;
    ByteBuffer in_;
    ByteBuffer out_;
    bool read_failed_ = false;
};

}  // namespace tyrn::control
