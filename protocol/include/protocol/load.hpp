#pragma once
// Loading one typed message (type byte, length, body) from a stream into a
// buffer the caller lends. The loader reads exactly the message and keeps no
// bytes of its own; the body ends up in the buffer's first bytes.
//
// After MessageID, Length, InvalidLength, BufferTooShort and Body the stream
// is out of step with message boundaries; after UnknownPacketKind the body
// has been consumed and the stream stands at the next message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "protocol/load_error.hpp"
#include "protocol/message_kind.hpp"
#include "protocol/stream_io.hpp"

namespace protocol {

template <typename Kind, typename Stream>
boost::asio::awaitable<errors::Result<MessageHeader<Kind>, LoadError>> load_message(Stream& stream,
                                                                                    std::span<std::byte> buffer) {
    std::array<std::byte, 1> type{};
    auto read = co_await read_exact(stream, type);
    if (!read) {
        co_return std::unexpected(LoadError::MessageID{std::move(read.error())});
    }
    std::array<std::byte, 4> length{};
    read = co_await read_exact(stream, length);
    if (!read) {
        co_return std::unexpected(LoadError::Length{std::move(read.error())});
    }
    const auto type_byte = std::to_integer<std::uint8_t>(type[0]);
    const auto body_length = checked_body_length(type_byte, length, buffer.size());
    if (!body_length) {
        co_return std::unexpected(body_length.error());
    }
    read = co_await read_exact(stream, buffer.first(*body_length));
    if (!read) {
        co_return std::unexpected(LoadError::Body{std::move(read.error())});
    }
    const auto kind = MessageFamily<Kind>::kind_of(type_byte);
    if (!kind) {
        co_return std::unexpected(LoadError::UnknownPacketKind{kind.error()});
    }
    co_return MessageHeader<Kind>{*kind, static_cast<std::int32_t>(*body_length + 4), *body_length};
}

// One client message.
template <typename Stream>
boost::asio::awaitable<errors::Result<MessageHeader<FrontendMessageKind>, LoadError>> load_frontend_message(
    Stream& stream, std::span<std::byte> buffer) {
    return load_message<FrontendMessageKind>(stream, buffer);
}

// One server message.
template <typename Stream>
boost::asio::awaitable<errors::Result<MessageHeader<BackendMessageKind>, LoadError>> load_backend_message(
    Stream& stream, std::span<std::byte> buffer) {
    return load_message<BackendMessageKind>(stream, buffer);
}

}  // namespace protocol
