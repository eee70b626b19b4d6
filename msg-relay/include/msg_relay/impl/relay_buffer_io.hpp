/*
 * Moves messages from a source stream through RelayBuffer to a destination. Reads append at the
 * write position; bytes taken off the received data become pending, and a flush writes the pending
 * bytes out. The message functions build on pull and flush: a header is fetched first, then the
 * message is relayed, discarded, or read as a whole in the buffer. Errors come back as values, and
 * the positions move only after the stream operation has succeeded.
 */
#pragma once
// Bodies of the buffer's stream operations (included by relay_buffer.hpp).

#include <algorithm>

#include "logging/logger.hpp"
#include "msg_relay/impl/stream_ops.hpp"

namespace msg_relay {

namespace detail {
inline constexpr const char* inner_target = "msg_relay::inner";
inline constexpr const char* message_target = "msg_relay";
}  // namespace detail

// Positions the message operations move directly.
struct BufferAccess {
    // Nothing here checks a range: the caller must keep n within the region it shrinks or grows,
    // as the positions are unsigned and would wrap below zero.
    static void lower_write(RelayBuffer& buffer, std::uint64_t n) noexcept { buffer.write_ -= n; }
    static void add_written(RelayBuffer& buffer, std::uint64_t n) noexcept { buffer.write_ += n; }
    static void add_flushed(RelayBuffer& buffer, std::uint64_t n) noexcept { buffer.flush_ += n; }
};

// Reads until at least at_least bytes are readable and returns the full readable count, not just
// the new bytes. With 2 bytes held and 5 wanted, a read that brings 10 returns 12. If enough is
// there already, the source is not touched. The limit caps each single read, not the sum. Bytes
// from earlier rounds stay in the buffer when a later read fails.
template <typename Source>
boost::asio::awaitable<errors::Result<std::uint64_t, BufferError>> RelayBuffer::pull(
    Source& source, std::uint64_t at_least, std::optional<std::uint64_t> limit) {
    std::uint64_t readable = readable_len();
    while (readable < at_least) {
        const std::uint64_t missing = at_least - readable;
        // Runs in each round and before storage_, write_ and the free tail are looked at, so the
        // read below uses the positions as they are after room was made.
        if (auto room = prepare_space(missing, limit); !room) {
            co_return std::unexpected(std::move(room.error()));
        }
        TYRN_LOG_DEBUG(detail::inner_target, "Going to pull at least {} bytes", missing);
        std::uint64_t window = free_tail();
        if (limit) {
            window = std::min(window, *limit);
        }
        // prepare_space leaves at least `missing` bytes of tail, so the
        // window is never empty and a read of 0 bytes is the end of stream.
        auto read = co_await detail::read_once(source, boost::asio::buffer(storage_.data() + write_, window));
        if (!read) {
            co_return std::unexpected(BufferError::Reading{missing, std::move(read.error())});
        }
        if (*read == 0) {
            // The end of the stream reports the whole demand, a failed read the part still
            // missing: with 5 wanted and 2 held, 5 here and 3 above.
            co_return std::unexpected(BufferError::Reading{at_least, connection::early_eof()});
        }
        TYRN_LOG_DEBUG(detail::inner_target, "Pulled {} bytes", *read);
        write_ += *read;
        readable += *read;
    }
    co_return readable;
}

template <typename Destination>
boost::asio::awaitable<errors::Result<std::uint64_t, BufferError>> RelayBuffer::flush(Destination& destination,
                                                                                      CopySink* copy) {
    const std::uint64_t pending = pending_len();
    TYRN_LOG_DEBUG(detail::inner_target, "Flushing {} bytes", pending);
    if (pending == 0) {
        co_return std::uint64_t{0};
    }
    const std::byte* start = storage_.data() + flush_;
    // The copy is taken before the write, so it holds these bytes even if the write then fails.
    if (copy != nullptr) {
        copy->insert(copy->end(), start, start + pending);
    }
    // The pointer start looks into storage_, so nothing may move or regrow the buffer until this
    // write has finished.
    auto written = co_await detail::write_all(destination, boost::asio::buffer(start, pending));
    if (!written) {
        co_return std::unexpected(BufferError::Writing{pending, std::move(written.error())});
    }
    // Moves only after everything was written. After a failed write all of the bytes still count
    // as pending, although some may have reached the destination.
    flush_ += pending;
    co_return pending;
}

template <typename Source>
boost::asio::awaitable<errors::Result<std::span<const std::byte>, BufferError>> fetch_header(
    RelayBuffer& buffer, Source& source, std::uint64_t header_length) {
    TYRN_LOG_DEBUG(detail::message_target, "Fetching header (len = {})", header_length);
    // Bytes already received need no pull (nor its coroutine frame): a reply
    // read at once holds several messages.
    if (buffer.readable_len() < header_length) {
        // Without a limit the read may bring as much as the free tail holds, so later messages
        // often arrive along with the header.
        auto pulled = co_await buffer.pull(source, header_length, std::nullopt);
        if (!pulled) {
            co_return std::unexpected(std::move(pulled.error()));
        }
    }
    co_return buffer.buffer_window(header_length);
}

namespace detail {

// Takes one message off the received data, pulling its body as it comes:
// passed on (consumed into the pending region, flushed to `destination`
// whenever the free tail runs short) or, without a destination, dropped
// (its bytes taken off the received data, nothing flushed).
template <typename Source, typename Destination>
boost::asio::awaitable<errors::Result<void, BufferError>> take_message(RelayBuffer& buffer, const MessageHeader& header,
                                                                       Source& source, Destination* destination,
                                                                       CopySink* copy) {
    const auto take = [&](std::uint64_t n) {
        if (destination != nullptr) {
            buffer.advance_read(n);
        } else {
            buffer.erase_readable(n);
        }
    };
    // If the header was already taken off the received data, taking it again would eat the first
    // bytes of the body.
    if (header.header_unread) {
        take(header.header_length);
    }
    std::uint64_t remaining = header.body_length;
    while (remaining > 0) {
        std::uint64_t readable = buffer.readable_len();
        if (readable == 0) {
            // Asks for one byte, not for the rest of the body, so a body larger than the buffer
            // can pass through in pieces.
            auto pulled = co_await buffer.pull(source, 1, std::nullopt);
            if (!pulled) {
                co_return std::unexpected(std::move(pulled.error()));
            }
            readable = *pulled;
        }
        // The received data may go on into the next message: with 10 bytes remaining and 25
        // readable, 10 are taken and 15 stay for the next call.
        const std::uint64_t n = std::min(remaining, readable);
        take(n);
        remaining -= n;
        // A flush happens only when the tail runs short, so small messages gather into one write.
        // The end of a message may still be pending on return, and the caller has to flush it.
        if (destination != nullptr && buffer.free_tail() <= flush_threshold) {
            auto flushed = co_await buffer.flush(*destination, copy);
            if (!flushed) {
                co_return std::unexpected(std::move(flushed.error()));
            }
            // Follows the flush, since bytes still pending have to be kept; only then can their
            // room be won back for the next pull.
            buffer.compact();
        }
    }
    co_return errors::Result<void, BufferError>{};
}

}  // namespace detail

// The debug line is logged at the call, not at the await. The returned awaitable refers to the
// arguments, so buffer, header, streams and copy must live until it has finished.
template <typename Source, typename Destination>
boost::asio::awaitable<errors::Result<void, BufferError>> relay_message(RelayBuffer& buffer,
                                                                        const MessageHeader& header, Source& source,
                                                                        Destination& destination, CopySink* copy) {
    // Not a coroutine itself: the caller awaits take_message's frame directly.
    TYRN_LOG_DEBUG(detail::message_target, "Relaying message (body len = {})", header.body_length);
    return detail::take_message(buffer, header, source, &destination, copy);
}

template <typename Source>
boost::asio::awaitable<errors::Result<void, BufferError>> discard_message(RelayBuffer& buffer,
                                                                          const MessageHeader& header, Source& source) {
    TYRN_LOG_DEBUG(detail::message_target, "Discarding message (body len = {})", header.body_length);
    // A bare nullptr would give no type for Destination. With Source in its place, the flush
    // branch is compiled for Source too, so a source type must also be accepted by flush, although
    // that branch never runs here.
    return detail::take_message(buffer, header, source, static_cast<Source*>(nullptr), nullptr);
}

template <typename Source>
boost::asio::awaitable<errors::Result<std::span<const std::byte>, BufferError>> read_message(RelayBuffer& buffer,
                                                                                             ReadRequest& request,
                                                                                             Source& source) {
    // Carries out an advance put off until now. It is cleared before the wait below, so calling
    // again with the same request after a failed pull does not skip bytes twice.
    if (request.deferred_advance) {
        buffer.advance_read(*request.deferred_advance);
        request.deferred_advance.reset();
    }
    if (buffer.readable_len() < request.message_length) {
        auto pulled = co_await buffer.pull(source, request.message_length, std::nullopt);
        if (!pulled) {
            co_return std::unexpected(std::move(pulled.error()));
        }
    }
    co_return buffer.buffer_window(request.message_length);
}

template <typename Source>
boost::asio::awaitable<errors::Result<std::string_view, MessageError>> query_text(RelayBuffer& buffer,
                                                                                  const MessageHeader& header,
                                                                                  protocol::FrontendMessageKind kind,
                                                                                  Source& source) {
    using protocol::FrontendMessageKind;
    if (kind != FrontendMessageKind::Parse && kind != FrontendMessageKind::Query) {
        co_return std::string_view();
    }
    const std::uint64_t total = header.body_length + header.header_length;
    // The whole message has to be in the buffer at once, header included. If it can't be made to
    // fit, the pull fails and the caller gets a BodyError.
    auto pulled = co_await buffer.pull(source, total, total);
    if (!pulled) {
        co_return std::unexpected(MessageError::BodyError{std::move(pulled.error())});
    }
    // Skips the header: with a header of 5 and a body of 20 bytes, the last 20 of 25 are parsed.
    // Nothing is taken off the received data here, so the message can still be relayed or
    // discarded.
    co_return statement_text(buffer.buffer_window(total).subspan(header.header_length), kind);
}

}  // namespace msg_relay
