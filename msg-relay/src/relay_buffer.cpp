// The message buffer's positions, room making and statement texts.
#include "msg_relay/relay_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <boost/asio/buffer.hpp>

#include "connection/io_error_code.hpp"
#include "errors/text.hpp"
#include "logging/logger.hpp"

namespace msg_relay {

// Turns n readable bytes into pending ones. The positions keep flush <= read <= write: bytes from
// flush to read wait to be written, bytes from read to write have yet to be consumed. With asserts
// compiled out, the clamp still stops read at write.
void RelayBuffer::advance_read(std::uint64_t n) noexcept {
    assert(read_ + n <= write_ && "self.read_position <= self.write_position");
    read_ = std::min(read_ + n, write_);
}

// Slides the unflushed bytes to the front of the storage so the flushed space joins the free tail.
// With capacity 4096, positions 3000, 3400, 3496 become 0, 400, 496 and the tail grows from 600 to
// 3600. Spans taken earlier no longer point at the same bytes.
void RelayBuffer::compact() noexcept {
    if (flush_ == 0) {
        return;
    }
    std::memmove(storage_.data(), storage_.data() + flush_, write_ - flush_);
    read_ -= flush_;
    write_ -= flush_;
    flush_ = 0;
}

// Replaces the contents, leaving all the new bytes readable and none pending. The size check
// precedes clear(), so a refused load changes nothing.
bool RelayBuffer::load_copy(std::span<const std::byte> bytes) noexcept {
    if (bytes.size() > capacity()) {
        return false;
    }
    clear();
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) {
        std::memcpy(storage_.data(), bytes.data(), bytes.size());
    }
    write_ = bytes.size();
    return true;
}

// Closes the gap over the first n readable bytes and leaves the pending ones alone. With read 4,
// write 10 and n 2, four bytes move from 6 to 4 and write becomes 8. A larger n erases just what
// is readable.
void RelayBuffer::erase_readable(std::uint64_t n) noexcept {
    n = std::min(n, readable_len());
    std::memmove(storage_.data() + read_, storage_.data() + read_ + n, write_ - read_ - n);
    write_ -= n;
}

errors::Result<void, BufferError> RelayBuffer::prepare_space(std::uint64_t need, std::optional<std::uint64_t> limit) {
    std::uint64_t want = need;
    if (eager_read_ && need <= min_read_size) {
        want = min_read_size;
    }
    // The limit trims the eager wish but never the need: with need 5 and want 1024, a limit of 100
    // gives 100 and a limit of 3 gives 5.
    std::uint64_t requested = limit ? std::max(std::min(*limit, want), need) : want;
    TYRN_LOG_DEBUG(detail::inner_target, "Preparing space for {} bytes", requested);
    if (free_tail() >= requested) {
        return {};
    }
    if (requested > capacity()) {
        // Eager reading only asks for more room than needed; it never makes a
        // small request fail in a small buffer.
        if (need > capacity()) {
            return std::unexpected(BufferError::BufferTooSmall{capacity(), requested});
        }
        requested = need;
        if (free_tail() >= requested) {
            return {};
        }
    }
    // Compaction keeps the pending and readable bytes: the tail it leaves
    // must still hold the missing bytes, or a read would get no room.
    const std::uint64_t available = room_after_compact();
    // Tested before compact(), so a failure leaves the positions as they were. With capacity 100,
    // flush 10 and write 95, 85 bytes must stay and 15 are available, too few for a need of 20.
    if (available < need) {
        return std::unexpected(BufferError::NotEnoughSpace{capacity(), available, need});
    }
    if (available < min_read_size && eager_read_) {
        TYRN_LOG_WARN(detail::inner_target,
                      "Only {} are available, which is enough for the request ({}), but less then MIN_READ_SIZE ({})",
                      available, need, min_read_size);
    }
    compact();
    return {};
}

std::optional<std::span<const std::byte>> header_at_hand(const RelayBuffer& buffer, std::uint64_t header_length) {
    if (buffer.readable_len() < header_length) {
        return std::nullopt;
    }
    TYRN_LOG_DEBUG(detail::message_target, "Fetching header (len = {})", header_length);
    return buffer.buffer_window(header_length);
}

// Reads without waiting. No value means the caller must go on with the waiting pull; bytes read up
// to then stay in the buffer and count towards it.
std::optional<errors::Result<std::uint64_t, BufferError>> RelayBuffer::pull_now(connection::ConnectionStream& source,
                                                                                std::uint64_t at_least) {
    std::uint64_t readable = readable_len();
    while (readable < at_least) {
        const std::uint64_t missing = at_least - readable;
        // Checked inside the loop, so bytes already buffered satisfy the call on a TLS stream too.
        if (source.is_tls()) {
            return std::nullopt;
        }
        if (auto room = prepare_space(missing, std::nullopt); !room) {
            return std::unexpected(std::move(room.error()));
        }
        // prepare_space leaves at least `missing` bytes of tail: a read of
        // 0 bytes is the end of the stream.
        auto read = source.read_now(boost::asio::buffer(storage_.data() + write_, free_tail()));
        if (!read) {
            return std::nullopt;
        }
        TYRN_LOG_DEBUG(detail::inner_target, "Going to pull at least {} bytes", missing);
        // A failed read reports the bytes still missing, the end of the stream the whole amount
        // wanted: 7 against 10 when 3 of 10 had arrived.
        if (!*read) {
            return std::unexpected(BufferError::Reading{missing, std::move(read->error())});
        }
        if (**read == 0) {
            return std::unexpected(BufferError::Reading{at_least, connection::early_eof()});
        }
        TYRN_LOG_DEBUG(detail::inner_target, "Pulled {} bytes", **read);
        // The read is offered the whole tail, so the count returned can exceed at_least.
        write_ += **read;
        readable += **read;
    }
    return readable;
}

std::optional<errors::Result<std::uint64_t, BufferError>> RelayBuffer::flush_now(
    connection::ConnectionStream& destination, CopySink* copy) {
    if (destination.is_tls()) {
        return std::nullopt;
    }
    const std::uint64_t pending = pending_len();
    TYRN_LOG_DEBUG(detail::inner_target, "Flushing {} bytes", pending);
    if (pending == 0) {
        return std::uint64_t{0};
    }
    const std::byte* start = storage_.data() + flush_;
    auto written = destination.write_now(boost::asio::buffer(start, pending));
    if (!written) {
        // The copy receives all pending bytes although the flush position stays put.
        if (copy != nullptr) {
            copy->insert(copy->end(), start, start + pending);
        }
        return std::unexpected(BufferError::Writing{pending, std::move(written.error())});
    }
    if (copy != nullptr) {
        copy->insert(copy->end(), start, start + *written);
    }
    flush_ += *written;
    // The part taken is already counted in flush_, so a waiting flush can resume right behind it.
    if (*written < pending) {
        return std::nullopt;
    }
    return pending;
}

std::optional<errors::Result<std::span<const std::byte>, BufferError>> header_now(RelayBuffer& buffer,
                                                                                  connection::ConnectionStream& source,
                                                                                  std::uint64_t header_length) {
    if (auto at_hand = header_at_hand(buffer, header_length)) {
        return *at_hand;
    }
    auto pulled = buffer.pull_now(source, header_length);
    if (!pulled) {
        return std::nullopt;
    }
    TYRN_LOG_DEBUG(detail::message_target, "Fetching header (len = {})", header_length);
    if (!*pulled) {
        return std::unexpected(std::move(pulled->error()));
    }
    // The window is taken after the pull because making room may have moved the bytes.
    return buffer.buffer_window(header_length);
}

// Relays without any I/O by turning a fully buffered message into pending bytes. On false nothing
// has changed and relay_message can do the work. An unread header counts towards the length.
bool relay_message_at_hand(RelayBuffer& buffer, const MessageHeader& header) {
    const std::uint64_t length = header.body_length + (header.header_unread ? header.header_length : 0);
    // relay_message flushes after a body once the free tail is this short.
    const bool would_flush = header.body_length > 0 && buffer.free_tail() <= flush_threshold;
    if (buffer.readable_len() < length || would_flush) {
        return false;
    }
    TYRN_LOG_DEBUG(detail::message_target, "Relaying message (body len = {})", header.body_length);
    buffer.advance_read(length);
    return true;
}

// Needs at least 5 bytes: a type, then a big-endian length. Bytes 51 00 00 00 0D (hex) give type
// 0x51 and length 13; a set top bit gives a negative length.
TypedHeader typed_header(std::span<const std::byte> header) noexcept {
    const auto byte = [&](std::size_t i) { return std::to_integer<std::uint32_t>(header[i]); };
    const std::uint32_t length = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
    return TypedHeader{static_cast<std::uint8_t>(byte(0)), static_cast<std::int32_t>(length)};
}

// The result is a view into body and lives no longer than those bytes. A Parse body starts with a
// NUL-terminated name, which is skipped: "stmt\0SELECT $1\0" gives "SELECT $1".
errors::Result<std::string_view, MessageError> statement_text(std::span<const std::byte> body,
                                                              protocol::FrontendMessageKind kind) {
    std::string_view rest(reinterpret_cast<const char*>(body.data()), body.size());
    if (kind == protocol::FrontendMessageKind::Parse) {
        const auto name_end = rest.find('\0');
        if (name_end == std::string_view::npos) {
            return std::unexpected(MessageError::ViewQueryMessage{errors::TextError("no NUL terminator")});
        }
        rest.remove_prefix(name_end + 1);
    }
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) {
        return std::unexpected(MessageError::ViewQueryMessage{errors::TextError("no NUL terminator")});
    }
    const std::string_view text = rest.substr(0, end);
    if (const auto bad = errors::first_invalid_utf8(text)) {
        return std::unexpected(MessageError::StringizeQueryMessage{
            errors::TextError(fmt::format("invalid utf-8 sequence from index {}", *bad))});
    }
    return text;
}

}  // namespace msg_relay
