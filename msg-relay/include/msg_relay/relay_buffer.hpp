#pragma once
// The relay's byte buffer over one arena chunk, and the message operations
// on it.
//
// Bytes are read from a source stream into the free tail, parsed in place by
// moving the read position, and written to the destination in batches: a
// message is never copied on its way through. Regions of the storage:
//
//   [0, flush)      written out, free to reuse (compact() gives it back)
//   [flush, read)   pending: consumed, not yet written to the destination
//   [read, write)   readable: received, not yet consumed
//   [write, cap)    free tail
//
//   RelayBuffer buffer(chunk.bytes(), true);
//   auto header = co_await fetch_header(buffer, client, 5);
//   ... decode it with typed_header(), build a MessageHeader ...
//   co_await relay_message(buffer, message, client, server, &copy);
//   co_await buffer.flush(server, &copy);
//
// The buffer borrows its storage: whoever holds the chunk keeps it alive
// while the buffer is used. A buffer belongs to one task. The operations
// that read or write take any asio stream (ConnectionStream, or a test's
// memory stream); their bodies are in impl/relay_buffer_io.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "msg_relay/buffer_error.hpp"
#include "msg_relay/message_error.hpp"
#include "protocol/message_kind.hpp"

namespace msg_relay {

// With `eager_read` set, every pull asks for at least this much room.
inline constexpr std::uint64_t min_read_size = 1024;
// A flush is due once the free tail is this small (or smaller).
inline constexpr std::uint64_t flush_threshold = 1023;
// Type byte and length of a typed message.
inline constexpr std::uint64_t typed_header_length = 5;

// Where a flush also appends what it writes (to send a batch again).
using CopySink = std::vector<std::byte>;

class RelayBuffer {
public:
    // Over `storage` (an arena chunk's bytes), all positions at 0.
    RelayBuffer(std::span<std::byte> storage, bool eager_read) noexcept : storage_(storage), eager_read_(eager_read) {}

    std::uint64_t capacity() const noexcept { return storage_.size(); }
    std::uint64_t read_position() const noexcept { return read_; }
    std::uint64_t write_position() const noexcept { return write_; }
    std::uint64_t flush_position() const noexcept { return flush_; }
    bool eager_read() const noexcept { return eager_read_; }
    void set_eager_read(bool eager) noexcept { eager_read_ = eager; }

    std::uint64_t readable_len() const noexcept { return write_ - read_; }
    std::uint64_t pending_len() const noexcept { return read_ - flush_; }
    std::uint64_t free_tail() const noexcept { return capacity() - write_; }
    // The free tail there would be after compact().
    std::uint64_t room_after_compact() const noexcept { return capacity() - (write_ - flush_); }

    // [read, write).
    std::span<const std::byte> readable_bytes() const noexcept { return storage_.subspan(read_, write_ - read_); }
    // The first `n` readable bytes; the caller has pulled them.
    std::span<const std::byte> buffer_window(std::uint64_t n) const noexcept { return storage_.subspan(read_, n); }
    // [flush, read).
    std::span<const std::byte> pending_bytes() const noexcept { return storage_.subspan(flush_, read_ - flush_); }

    // Consumes `n` readable bytes (never more than are readable).
    void advance_read(std::uint64_t n) noexcept;
    // Moves pending and readable bytes to the start of the storage.
    void compact() noexcept;
    // All positions back to 0.
    void clear() noexcept { read_ = write_ = flush_ = 0; }
    // Makes `bytes` the readable bytes of an emptied buffer. False (and
    // nothing changed) when they do not fit.
    bool load_copy(std::span<const std::byte> bytes) noexcept;
    // Removes `n` bytes at the start of the readable region, moving the
    // bytes received after them back over them.
    void erase_readable(std::uint64_t n) noexcept;

    // Makes room in the free tail for the `need` bytes a pull lacks
    // (MIN_READ_SIZE with `eager_read`, at most `limit`), compacting when
    // that helps. Never leaves a tail too short for `need`: when the bytes
    // kept do not leave that much, `NotEnoughSpace`.
    errors::Result<void, BufferError> prepare_space(std::uint64_t need, std::optional<std::uint64_t> limit);

    // Reads until at least `at_least` bytes are readable; the readable count.
    // `limit` caps the room asked for and each read. The end of the stream
    // is `Reading` with the unexpected-end error.
    template <typename Source>
    boost::asio::awaitable<errors::Result<std::uint64_t, BufferError>> pull(Source& source, std::uint64_t at_least,
                                                                            std::optional<std::uint64_t> limit);

    // Writes the pending bytes (appending them to `copy` first, when given);
    // the count written. On failure the positions stay as they were.
    template <typename Destination>
    boost::asio::awaitable<errors::Result<std::uint64_t, BufferError>> flush(Destination& destination, CopySink* copy);

    // pull and flush without waiting, on a ConnectionStream: no coroutine
    // frame when the socket has the bytes, or the room, now.
    //
    // pull_now: the readable count once at least `at_least` bytes are
    // readable, or the failure pull would give; nothing when the stream has
    // no more bytes now (or is TLS): pull then waits for them. Bytes read
    // stay readable either way.
    std::optional<errors::Result<std::uint64_t, BufferError>> pull_now(connection::ConnectionStream& source,
                                                                       std::uint64_t at_least);
    // flush_now: the count written once every pending byte is, or the
    // failure flush would give; nothing when the socket took only a part (or
    // the stream is TLS): that part is flushed (and copied), flush writes
    // the rest.
    std::optional<errors::Result<std::uint64_t, BufferError>> flush_now(connection::ConnectionStream& destination,
                                                                        CopySink* copy);

    std::span<std::byte> storage() const noexcept { return storage_; }

private:
    friend struct BufferAccess;
    std::span<std::byte> storage_;
    std::uint64_t read_ = 0;
    std::uint64_t write_ = 0;
    std::uint64_t flush_ = 0;
    bool eager_read_ = false;
};

// A typed message's type byte and its length field (which counts itself).
struct TypedHeader {
    std::uint8_t type;
    std::int32_t raw_length;
};
TypedHeader typed_header(std::span<const std::byte> header) noexcept;

// One message whose header has been fetched.
struct MessageHeader {
    // The header bytes are still readable (not yet consumed).
    bool header_unread = true;
    // 5 for a typed message; 8 for the handshake's untyped first message.
    std::uint64_t header_length = typed_header_length;
    // The message length minus the header length.
    std::uint64_t body_length = 0;
};

// Pulls one header of `header_length` bytes; its bytes, left readable.
template <typename Source>
boost::asio::awaitable<errors::Result<std::span<const std::byte>, BufferError>> fetch_header(
    RelayBuffer& buffer, Source& source, std::uint64_t header_length);

// The same without the stream when the header is readable already (a reply
// read at once holds several messages): its bytes, logged as fetch_header
// logs them; nothing, and no log line, when fetch_header must pull it.
std::optional<std::span<const std::byte>> header_at_hand(const RelayBuffer& buffer, std::uint64_t header_length);

// The same when the stream has the missing header bytes now (one read
// without waiting, see pull_now): the header, or the failure fetch_header
// would give, logged as it logs them; nothing when fetch_header must wait.
std::optional<errors::Result<std::span<const std::byte>, BufferError>> header_now(RelayBuffer& buffer,
                                                                                  connection::ConnectionStream& source,
                                                                                  std::uint64_t header_length);

// Passes one whole message to the pending region, flushing to
// `destination` on the way whenever the free tail runs short. Its last
// bytes may stay pending.
template <typename Source, typename Destination>
boost::asio::awaitable<errors::Result<void, BufferError>> relay_message(RelayBuffer& buffer,
                                                                        const MessageHeader& header, Source& source,
                                                                        Destination& destination, CopySink* copy);

// relay_message without the streams, when the whole message is readable
// and the free tail is above the flush threshold (nothing would be pulled or
// flushed): true, and the message is pending, logged as relay_message logs
// it. False, with nothing done or logged, when relay_message is needed.
//
//   if (!relay_message_at_hand(buffer, header)) {
//       auto relayed = co_await relay_message(buffer, header, server, client, nullptr);
//       ...
//   }
bool relay_message_at_hand(RelayBuffer& buffer, const MessageHeader& header);

// Drops one whole message without sending it; bytes received after it stay
// readable.
template <typename Source>
boost::asio::awaitable<errors::Result<void, BufferError>> discard_message(RelayBuffer& buffer,
                                                                          const MessageHeader& header, Source& source);

// What read_message works on: the message length (header included) and an
// advance the previous read_message left to do.
struct ReadRequest {
    std::optional<std::uint64_t> deferred_advance;
    std::uint64_t message_length = 0;
};

// The whole message (type byte, length, body) as readable bytes.
template <typename Source>
boost::asio::awaitable<errors::Result<std::span<const std::byte>, BufferError>> read_message(RelayBuffer& buffer,
                                                                                             ReadRequest& request,
                                                                                             Source& source);

// The SQL text of a Parse or Query message (empty for other kinds), as a
// view into the buffer; the header stays unconsumed and no byte of the next
// message is read. `BodyError` when pulling fails, `ViewQueryMessage`
// without a NUL terminator, `StringizeQueryMessage` for invalid UTF-8.
template <typename Source>
boost::asio::awaitable<errors::Result<std::string_view, MessageError>> query_text(RelayBuffer& buffer,
                                                                                  const MessageHeader& header,
                                                                                  protocol::FrontendMessageKind kind,
                                                                                  Source& source);

// The text of a Parse or Query body: see query_text.
errors::Result<std::string_view, MessageError> statement_text(std::span<const std::byte> body,
                                                              protocol::FrontendMessageKind kind);

}  // namespace msg_relay

#include "msg_relay/impl/relay_buffer_io.hpp"
