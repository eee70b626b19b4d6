#pragma once
// Reading typed messages through a buffer: each read takes whatever the stream
// has (up to the buffer's free room), and the messages are then handed out
// from the buffer, so a reply of several messages costs one read, not three
// per message.
//
//   protocol::MessageReader reader(chunk.bytes());    // an arena chunk, say
//   auto message = co_await reader.next<protocol::BackendMessageKind>(stream);
//   use(message->header.kind, message->body);         // valid until the next call
//
//   auto header = co_await reader.load<protocol::FrontendMessageKind>(stream, out);
//
// `load` behaves as `load_message` does (the body in `out`'s first bytes, the
// same errors and the same limit, `out.size()`), but reads through the buffer.
// Once a reader is used on a stream every read must go through it: it holds
// the bytes read ahead (`pending()`), which belong to the next messages.
// A message handed out by `next` whose body is longer than the buffer less
// its 5-byte header is BufferTooShort.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "protocol/load_error.hpp"
#include "protocol/message_kind.hpp"
#include "protocol/stream_io.hpp"

namespace protocol {

// A message whose body stays in the reader's buffer.
template <typename Kind>
struct InPlaceMessage {
    MessageHeader<Kind> header;
    std::span<const std::byte> body;
};

class MessageReader {
public:
    static constexpr std::size_t header_size = 5;

    // `buffer` must outlive the reader and hold at least the 5-byte header.
    explicit MessageReader(std::span<std::byte> buffer) noexcept : buffer_(buffer) {}

    // The next message, its body in place.
    template <typename Kind, typename Stream>
    boost::asio::awaitable<errors::Result<InPlaceMessage<Kind>, LoadError>> next(Stream& stream);

    // The next message, its body copied into `out`, as `load_message` does.
    template <typename Kind, typename Stream>
    boost::asio::awaitable<errors::Result<MessageHeader<Kind>, LoadError>> load(Stream& stream,
                                                                                std::span<std::byte> out);

    // Bytes read from the stream and not handed out yet.
    std::span<const std::byte> pending() const noexcept {
        return std::span<const std::byte>(buffer_).subspan(begin_ + handed_out_, end_ - begin_ - handed_out_);
    }

private:
    std::size_t available() const noexcept { return end_ - begin_; }
    // Forgets the message handed out last.
    void drop_handed_out() noexcept {
        begin_ += std::exchange(handed_out_, 0);
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Makes `need` bytes from the current position available, reading what
    // the stream has; `need` never exceeds the buffer's size.
    template <typename Stream>
    boost::asio::awaitable<errors::Result<void, errors::IoError>> fill(Stream& stream, std::size_t need);

    std::span<std::byte> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t handed_out_ = 0;
};

template <typename Stream>
boost::asio::awaitable<errors::Result<void, errors::IoError>> MessageReader::fill(Stream& stream, std::size_t need) {
    if (available() >= need) {
        co_return errors::Result<void, errors::IoError>{};
    }
    if (begin_ + need > buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, available());
        end_ -= begin_;
        begin_ = 0;
    }
    while (available() < need) {
        auto room = boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
        const auto [code, read] = co_await stream.async_read_some(room,
                                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
        if (code || read == 0) {
            // The stream is out of step for good: what was read of the message goes too.
            begin_ = end_ = 0;
            co_return std::unexpected(code
                                          ? io_error_from(code)
                                          : errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "early eof"));
        }
        end_ += read;
    }
    co_return errors::Result<void, errors::IoError>{};
}

template <typename Kind, typename Stream>
boost::asio::awaitable<errors::Result<InPlaceMessage<Kind>, LoadError>> MessageReader::next(Stream& stream) {
    drop_handed_out();
    if (auto read = co_await fill(stream, 1); !read) {
        co_return std::unexpected(LoadError::MessageID{std::move(read.error())});
    }
    if (auto read = co_await fill(stream, header_size); !read) {
        co_return std::unexpected(LoadError::Length{std::move(read.error())});
    }
    const std::byte* header = buffer_.data() + begin_;
    const auto type_byte = std::to_integer<std::uint8_t>(header[0]);
    const std::span<const std::byte, 4> length(header + 1, 4);
    const auto body_length = checked_body_length(type_byte, length, buffer_.size() - header_size);
    if (!body_length) {
        begin_ += header_size;  // as load_message leaves the stream: past the header
        co_return std::unexpected(body_length.error());
    }
    if (auto read = co_await fill(stream, header_size + *body_length); !read) {
        co_return std::unexpected(LoadError::Body{std::move(read.error())});
    }
    handed_out_ = header_size + *body_length;
    const auto kind = MessageFamily<Kind>::kind_of(type_byte);
    if (!kind) {
        co_return std::unexpected(LoadError::UnknownPacketKind{kind.error()});
    }
    InPlaceMessage<Kind> message;
    message.header = MessageHeader<Kind>{*kind, static_cast<std::int32_t>(*body_length + 4), *body_length};
    message.body = std::span<const std::byte>(buffer_.data() + begin_ + header_size, *body_length);
    co_return message;
}

template <typename Kind, typename Stream>
boost::asio::awaitable<errors::Result<MessageHeader<Kind>, LoadError>> MessageReader::load(Stream& stream,
                                                                                           std::span<std::byte> out) {
    drop_handed_out();
    if (auto read = co_await fill(stream, 1); !read) {
        co_return std::unexpected(LoadError::MessageID{std::move(read.error())});
    }
    if (auto read = co_await fill(stream, header_size); !read) {
        co_return std::unexpected(LoadError::Length{std::move(read.error())});
    }
    const std::byte* header = buffer_.data() + begin_;
    const auto type_byte = std::to_integer<std::uint8_t>(header[0]);
    const std::span<const std::byte, 4> length(header + 1, 4);
    const auto body_length = checked_body_length(type_byte, length, out.size());
    if (!body_length) {
        begin_ += header_size;  // as load_message leaves the stream: past the header
        co_return std::unexpected(body_length.error());
    }
    begin_ += header_size;
    // What is buffered already, then the rest straight from the stream.
    const std::size_t buffered = std::min(available(), *body_length);
    if (buffered > 0) {
        std::memcpy(out.data(), buffer_.data() + begin_, buffered);
    }
    begin_ += buffered;
    drop_handed_out();
    if (buffered < *body_length) {
        auto read = co_await read_exact(stream, out.subspan(buffered, *body_length - buffered));
        if (!read) {
            co_return std::unexpected(LoadError::Body{std::move(read.error())});
        }
    }
    const auto kind = MessageFamily<Kind>::kind_of(type_byte);
    if (!kind) {
        co_return std::unexpected(LoadError::UnknownPacketKind{kind.error()});
    }
    co_return MessageHeader<Kind>{*kind, static_cast<std::int32_t>(*body_length + 4), *body_length};
}

}  // namespace protocol
