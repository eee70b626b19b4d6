/*
 * Drives the relay buffer and the message functions built on it through scripted memory streams
 * and real Unix socket pairs. Bytes enter by a load or a pull, become pending when the read
 * position advances, and leave by a flush; the tests check positions, contents and error texts
 * after such steps. Calls that may wait run as coroutines on the fixture's io_context, whereas the
 * pull_now, header_now and flush_now tests call straight into a socket and treat an empty result
 * as "would have to wait".
 */
#include "msg_relay/relay_buffer.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "connection/stream.hpp"
#include "logging/capture.hpp"
#include "testkit/bytes.hpp"
#include "testkit/memory_stream.hpp"
#include "testkit/pg_messages.hpp"
#include "testkit/run.hpp"

namespace {

namespace asio = boost::asio;
using msg_relay::BufferError;
using msg_relay::MessageHeader;
using msg_relay::RelayBuffer;
using testkit::MemoryStream;
using testkit::ReadScript;
using testkit::run;

std::string text_of(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::byte> bytes_of(std::string_view text) {
    const auto* start = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(start, start + text.size());
}

// A buffer over `capacity` bytes of storage of its own.
struct Fixture {
    // The buffer works on the storage vector, so storage is declared first: members are built in
    // declaration order, and destroyed in reverse.
    explicit Fixture(std::size_t capacity, bool eager = true) : storage(capacity), buffer(storage, eager) {}
    asio::io_context io;
    std::vector<std::byte> storage;
    RelayBuffer buffer;
};

// Moves the positions to (flush, read, write) the way the relay does.
void set_positions(Fixture& f, std::uint64_t flush, std::uint64_t read, std::uint64_t write) {
    std::vector<std::byte> fill(write, std::byte{'x'});
    ASSERT_TRUE(f.buffer.load_copy(fill));
    f.buffer.advance_read(flush);
    MemoryStream sink(f.io.get_executor());
    ASSERT_TRUE(run(f.io, [&]() { return f.buffer.flush(sink, nullptr); }).has_value());
    f.buffer.advance_read(read - flush);
}

MessageHeader typed(RelayBuffer&, std::span<const std::byte> header) {
    const auto decoded = msg_relay::typed_header(header);
    // The header is a type byte and a 4-byte length that counts itself, so the body is the length
    // less 4: a Sync with length 4 has an empty body. A length below 4 would wrap to a huge body.
    return MessageHeader{true, 5, static_cast<std::uint64_t>(decoded.raw_length) - 4};
}

TEST(RelayBufferPull, AlreadyReadableBytesNeedNoRead) {
    Fixture f(64);
    ASSERT_TRUE(f.buffer.load_copy(bytes_of("abcdef")));
    // The source fails on its first read, so success proves that no read took place. The result is
    // all 6 readable bytes, not the 4 asked for.
    MemoryStream source(f.io.get_executor(), ReadScript().error(asio::error::connection_reset));
    const auto got = run(f.io, [&]() { return f.buffer.pull(source, 4, std::nullopt); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 6u);
}

struct SpaceCase {
    const char* name;
    bool eager;
    std::uint64_t capacity, flush, read, write;
    std::uint64_t need;
    // What happens: the tail afterwards, or the error's text.
    std::string outcome;
    // Whether prepare_space should log that the room left is below the minimum read size.
    bool warns;
};

class PrepareSpace : public testing::TestWithParam<SpaceCase> {};

TEST_P(PrepareSpace, MakesRoomOrSaysWhy) {
    const SpaceCase& c = GetParam();
    // The capture has to exist before prepare_space runs, or its log lines would be missed.
    logging::LogCapture log;
    Fixture f(c.capacity, c.eager);
    set_positions(f, c.flush, c.read, c.write);
    auto result = f.buffer.prepare_space(c.need, std::nullopt);
    if (result) {
        EXPECT_EQ(std::to_string(f.buffer.free_tail()), c.outcome);
    } else {
        EXPECT_EQ(result.error().message(), c.outcome);
    }
    EXPECT_EQ(log.contains("less then MIN_READ_SIZE (1024)"), c.warns);
    // The request is logged before any check, so the line appears in the failing cases too.
    EXPECT_TRUE(log.contains("Preparing space for"));
}

// Without eager reading, 5 bytes fit the 600-byte tail and nothing moves. In the case with
// capacity 100, the 85 bytes from 10 to 95 must stay, leaving 15 for a need of 20. In the empty
// 512-byte buffer the eager 1024 cannot fit, so the request falls back to 5 and the whole tail
// remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareSpace,
    testing::Values(
        // A 5-byte fetch with 600 bytes of tail asks for 1024: compacting
        // 3000 written bytes gives 3600 + 600 of tail.
        SpaceCase{"eager_compacts", true, 4096, 3000, 3400, 3496, 5, "3600", false},
        SpaceCase{"not_eager_takes_tail", false, 4096, 3000, 3400, 3496, 5, "600", false},
        SpaceCase{"too_small", false, 512, 0, 0, 0, 600,
                  "Buffer is too small: its size is 512, but 600 bytes have been requested)", false},
        // Pending bytes fill the buffer: no room, never an empty read.
        SpaceCase{"full_of_pending", true, 2048, 0, 2048, 2048, 5,
                  "Buffer is big enough (2048), but only 0 bytes available, while requested 5", false},
        SpaceCase{"compaction_too_short", false, 100, 10, 90, 95, 20,
                  "Buffer is big enough (100), but only 15 bytes available, while requested 20", false},
        SpaceCase{"eager_in_small_buffer", true, 512, 0, 0, 0, 5, "512", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayBufferPrepareSpace, WarnsWhenCompactionLeavesLessThanMinReadSize) {
    logging::LogCapture log;
    Fixture f(2048, true);
    // Pending 1400, readable 40: compaction leaves 608 bytes, enough for 5.
    set_positions(f, 600, 2000, 2040);
    // The tail of 8 bytes would hold the 5 needed, but the eager request is for 1024, so the
    // buffer compacts: 2040 - 600 = 1440 bytes stay and 2048 - 1440 = 608 are free.
    ASSERT_TRUE(f.buffer.prepare_space(5, std::nullopt).has_value());
    EXPECT_EQ(f.buffer.free_tail(), 608u);
    EXPECT_EQ(f.buffer.flush_position(), 0u);
    EXPECT_TRUE(log.contains(
        "Only 608 are available, which is enough for the request (5), but less then MIN_READ_SIZE (1024)"));
}

// Two bytes are pending but none is flushed, so there is no space to reclaim and the early return
// keeps every position.
TEST(RelayBufferCompact, NothingFlushedChangesNothing) {
    Fixture f(64);
    ASSERT_TRUE(f.buffer.load_copy(bytes_of("abcdef")));
    f.buffer.advance_read(2);
    f.buffer.compact();
    EXPECT_EQ(f.buffer.read_position(), 2u);
    EXPECT_EQ(f.buffer.write_position(), 6u);
    EXPECT_EQ(text_of(f.buffer.readable_bytes()), "cdef");
}

// A scripted source that cannot deliver at_least bytes, with the error text the pull must then
// give.
struct EndCase {
    const char* name;
    ReadScript script;
    std::uint64_t at_least;
    std::string error;  // chain text
};

class PullFailure : public testing::TestWithParam<EndCase> {};

TEST_P(PullFailure, NamesTheMissingLength) {
    const EndCase& c = GetParam();
    Fixture f(4096);
    MemoryStream source(f.io.get_executor(), c.script);
    const auto got = run(f.io, [&]() { return f.buffer.pull(source, c.at_least, std::nullopt); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), BufferError::Kind::Reading);
    EXPECT_EQ(got.error().message(), c.error);
    // The message checked above covers the outer error alone; the cause must be reachable through
    // source() and have a text of its own.
    EXPECT_EQ(got.error().source()->message().empty(), false);
}

// Both cases deliver 3 of 10 bytes and differ in how the stream stops, which decides whether 10 or
// 7 is reported.
INSTANTIATE_TEST_SUITE_P(Cases, PullFailure,
                         testing::Values(
                             // The end of the stream reports what the pull wanted in all.
                             EndCase{"end_mid_message", ReadScript().chunk("abc"), 10, "Reading error (length = 10)"},
                             // A read error reports the bytes still missing.
                             EndCase{"error_mid_message",
                                     ReadScript().chunk("abc").error(asio::error::connection_reset), 10,
                                     "Reading error (length = 7)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayBufferFlush, NothingPendingWritesNothing) {
    Fixture f(64);
    MemoryStream sink(f.io.get_executor());
    // The sink is set to fail from the start, so success shows that an empty flush attempts no
    // write.
    sink.fail_writes_after(0);
    const auto got = run(f.io, [&]() { return f.buffer.flush(sink, nullptr); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 0u);
}

TEST(RelayBufferFlush, CopySinkGetsExactlyTheBytesWritten) {
    Fixture f(64);
    ASSERT_TRUE(f.buffer.load_copy(bytes_of("abcdef")));
    f.buffer.advance_read(4);
    MemoryStream sink(f.io.get_executor());
    // The copy starts non-empty to show that flush appends to it. Only the 4 pending bytes may
    // follow; "ef" is still readable and must stay out.
    msg_relay::CopySink copy = bytes_of(">");
    const auto got = run(f.io, [&]() { return f.buffer.flush(sink, &copy); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(sink.written(), "abcd");
    EXPECT_EQ(text_of(copy), ">abcd");
    EXPECT_EQ(f.buffer.flush_position(), 4u);
}

TEST(RelayBufferFlush, FailedWriteKeepsPositionsAndNamesTheLength) {
    Fixture f(64);
    ASSERT_TRUE(f.buffer.load_copy(bytes_of("abcdef")));
    f.buffer.advance_read(6);
    MemoryStream sink(f.io.get_executor());
    sink.fail_writes_after(2);
    const auto got = run(f.io, [&]() { return f.buffer.flush(sink, nullptr); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), BufferError::Kind::Writing);
    EXPECT_EQ(got.error().message(), "Writing error (length = 6)");
    // The flush position must not move on failure, even if the sink took some bytes; the error
    // likewise names all 6 pending bytes.
    EXPECT_EQ(f.buffer.flush_position(), 0u);
}

// A plain stream (one end of a Unix socket pair) and its peer's socket.
struct SocketPair {
    // The near socket is connected first and then moved into the stream, which is why the stream
    // is an optional filled in the body. The peer stays a bare socket that the test reads and
    // writes directly, without running the io_context.
    explicit SocketPair(asio::io_context& io) : peer(io) {
        asio::local::stream_protocol::socket near(io);
        asio::local::connect_pair(near, peer);
        stream.emplace(std::move(near));
    }
    // Returns void because ASSERT_EQ can be used only in such functions.
    void peer_sends(std::string_view bytes) {
        ASSERT_EQ(::send(peer.native_handle(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    std::string peer_receives() {
        std::string got(65536, '\0');
        // Does not block: with nothing waiting, recv returns -1 and the result is an empty string.
        // One call takes at most 65536 bytes.
        const ssize_t n = ::recv(peer.native_handle(), got.data(), got.size(), MSG_DONTWAIT);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return got;
    }
    asio::local::stream_protocol::socket peer;
    std::optional<connection::ConnectionStream> stream;
};

// What the peer sent before the call, whether it then closed, and what pull_now must make of it
// when asked for 5 bytes.
struct PullNowCase {
    const char* name;
    std::string waiting;
    bool peer_closed;
    // "wait" when pull_now leaves it to pull, else the count or the error.
    std::string outcome;
    std::uint64_t readable_after;
};

class PullNow : public testing::TestWithParam<PullNowCase> {};

TEST_P(PullNow, ReadsWhatIsThereWithoutWaiting) {
    const PullNowCase& c = GetParam();
    Fixture f(4096);
    SocketPair pair(f.io);
    if (!c.waiting.empty()) {
        pair.peer_sends(c.waiting);
    }
    // Closed after sending, so the bytes already queued are read first and the end of the stream
    // shows up on the next read.
    if (c.peer_closed) {
        pair.peer.close();
    }
    const auto got = f.buffer.pull_now(*pair.stream, 5);
    std::string outcome = "wait";
    // The outer optional tells whether pull_now finished at all, the inner result whether it
    // succeeded.
    if (got) {
        outcome = *got ? std::to_string(**got) : got->error().message();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(f.buffer.readable_len(), c.readable_after);
    // Bytes read before a wait or an error must still be in the buffer, in order.
    EXPECT_EQ(text_of(f.buffer.readable_bytes()), c.waiting.substr(0, c.readable_after));
}

// Lengths are given explicitly because the strings contain NUL bytes. Six waiting bytes are all
// taken though 5 were asked for. With 2 bytes and a closed peer the error says 5, the full amount
// wanted, and the 2 bytes stay readable.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullNow,
    testing::Values(PullNowCase{"whole_message_waiting", std::string("Q\0\0\0\5x", 6), false, "6", 6},
                    PullNowCase{"nothing_yet", "", false, "wait", 0},
                    PullNowCase{"part_of_a_header", std::string("Q\0", 2), false, "wait", 2},
                    PullNowCase{"peer_gone", "", true, "Reading error (length = 5)", 0},
                    PullNowCase{"peer_gone_mid_header", std::string("Q\0", 2), true, "Reading error (length = 5)", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderNow, TakesTheHeaderFromTheSocketOrLeavesItToFetchHeader) {
    Fixture f(4096);
    SocketPair pair(f.io);
    // An open but silent peer gives no value rather than an error, and the same buffer can be used
    // again afterwards.
    EXPECT_FALSE(msg_relay::header_now(f.buffer, *pair.stream, 5).has_value());
    const std::string sync = testkit::frontend::message('S', "");
    pair.peer_sends(sync);
    const auto header = msg_relay::header_now(f.buffer, *pair.stream, 5);
    ASSERT_TRUE(header.has_value());
    ASSERT_TRUE(header->has_value());
    // A Sync message is nothing but its 5-byte header, so the header equals the whole message.
    EXPECT_EQ(text_of(**header), sync);
}

// The socket takes all 4 pending bytes at once, so the result is a count and no waiting flush is
// needed. The copy must keep its earlier ">" and gain just those bytes.
TEST(FlushNow, WritesAllPendingBytesAndCopiesThem) {
    Fixture f(64);
    SocketPair pair(f.io);
    ASSERT_TRUE(f.buffer.load_copy(bytes_of("abcdef")));
    f.buffer.advance_read(4);
    msg_relay::CopySink copy = bytes_of(">");
    const auto got = f.buffer.flush_now(*pair.stream, &copy);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, 4u);
    EXPECT_EQ(pair.peer_receives(), "abcd");
    EXPECT_EQ(text_of(copy), ">abcd");
    EXPECT_EQ(f.buffer.flush_position(), 4u);
}

TEST(FlushNow, FullSocketFlushesAndCopiesOnlyWhatItTook) {
    Fixture f(1 << 20);
    SocketPair pair(f.io);
    const int small = 4096;
    // Shrinking the send buffer before the write ensures that a 1 MiB batch cannot be taken whole
    // while the peer reads nothing.
    ASSERT_EQ(::setsockopt(pair.stream->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<std::byte> batch(1 << 20, std::byte{'b'});
    ASSERT_TRUE(f.buffer.load_copy(batch));
    f.buffer.advance_read(batch.size());
    msg_relay::CopySink copy;
    const auto got = f.buffer.flush_now(*pair.stream, &copy);
    // A partial write gives no value: the rest is left to a flush that can wait.
    EXPECT_FALSE(got.has_value());
    EXPECT_GT(f.buffer.flush_position(), 0u);
    EXPECT_LT(f.buffer.flush_position(), batch.size());
    // Copy and flush position must agree, or the flush that resumes would copy bytes twice or skip
    // some.
    EXPECT_EQ(copy.size(), f.buffer.flush_position());
}

TEST(FlushNow, FailedWriteKeepsPositionsAndCopiesThePendingBytes) {
    Fixture f(64);
    SocketPair pair(f.io);
    // With the peer closed, the write fails outright instead of having to wait.
    pair.peer.close();
    ASSERT_TRUE(f.buffer.load_copy(bytes_of("abcdef")));
    f.buffer.advance_read(6);
    msg_relay::CopySink copy;
    const auto got = f.buffer.flush_now(*pair.stream, &copy);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().message(), "Writing error (length = 6)");
    EXPECT_EQ(f.buffer.flush_position(), 0u);
    // On failure the copy still gets all 6 pending bytes, while the flush position stays at 0.
    EXPECT_EQ(text_of(copy), "abcdef");
}

// Fetches a header from `source` and relays its message into `sink`.
asio::awaitable<errors::Result<void, BufferError>> relay_one(RelayBuffer& buffer, MemoryStream& source,
                                                             MemoryStream& sink, msg_relay::CopySink* copy) {
    auto header = co_await msg_relay::fetch_header(buffer, source, 5);
    if (!header) {
        co_return std::unexpected(std::move(header.error()));
    }
    // The header span points into the buffer, so it is turned into plain numbers before relaying
    // moves or overwrites those bytes.
    const MessageHeader message = typed(buffer, *header);
    co_return co_await msg_relay::relay_message(buffer, message, source, sink, copy);
}

TEST(RelayMessage, EmptyBodyConsumesOnlyTheHeader) {
    Fixture f(4096);
    const std::string sync = testkit::frontend::message('S', "");
    // The extra "Q" stands for the start of a following message. It arrives in the same read and
    // must remain the single readable byte.
    MemoryStream source(f.io.get_executor(), ReadScript().chunk(sync + "Q"));
    MemoryStream sink(f.io.get_executor());
    ASSERT_TRUE(run(f.io, [&]() { return relay_one(f.buffer, source, sink, nullptr); }).has_value());
    EXPECT_EQ(f.buffer.read_position(), 5u);
    EXPECT_EQ(f.buffer.readable_len(), 1u);
    // An empty body triggers no flush, so the relayed header is merely pending.
    EXPECT_EQ(sink.written(), "");
}

// Although the message arrives 3 bytes at a time, it fits with room to spare, so header and body
// wait in the buffer to be written together with later messages.
TEST(RelayMessage, BodyEndingWithRoomStaysPending) {
    Fixture f(4096);
    const std::string query = testkit::frontend::query("SELECT 1");
    MemoryStream source(f.io.get_executor(), ReadScript().chunks(query, 3));
    MemoryStream sink(f.io.get_executor());
    ASSERT_TRUE(run(f.io, [&]() { return relay_one(f.buffer, source, sink, nullptr); }).has_value());
    EXPECT_EQ(sink.written(), "");
    EXPECT_EQ(text_of(f.buffer.pending_bytes()), query);
}

// The statement alone is about five times the buffer's size, so the body must be flushed in parts
// while it is being read. Chunks of 700 bytes do not line up with the message's end.
TEST(RelayMessage, MessageLargerThanTheBufferStreamsThrough) {
    Fixture f(2048);
    const std::string big = testkit::frontend::query(std::string(10000, 'a'));
    const std::string next = testkit::frontend::message('S', "");
    MemoryStream source(f.io.get_executor(), ReadScript().chunks(big + next, 700));
    MemoryStream sink(f.io.get_executor());
    msg_relay::CopySink copy;
    run(f.io, [&]() -> asio::awaitable<void> {
        auto relayed = co_await relay_one(f.buffer, source, sink, &copy);
        EXPECT_TRUE(relayed.has_value());
        // relay_message may leave the last part of the body pending, so a final flush is needed
        // before the sink is compared.
        auto flushed = co_await f.buffer.flush(sink, &copy);
        EXPECT_TRUE(flushed.has_value());
    });
    EXPECT_EQ(sink.written(), big);
    EXPECT_EQ(text_of(copy), big);
    // How much of the next message came along depends on the reads, so only the bytes that did
    // arrive are compared.
    EXPECT_EQ(text_of(f.buffer.readable_bytes()), next.substr(0, f.buffer.readable_len()));
}

// A message is discarded while an earlier one is still pending. Its bytes must vanish without
// being written, and the pending ones must stay intact.
TEST(DiscardMessage, TerminateLeavesThePendingBytesAlone) {
    Fixture f(4096);
    const std::string query = testkit::frontend::query("SELECT 1");
    MemoryStream source(f.io.get_executor(), ReadScript().chunk(query + testkit::frontend::terminate()));
    MemoryStream sink(f.io.get_executor());
    run(f.io, [&]() -> asio::awaitable<void> {
        auto relayed = co_await relay_one(f.buffer, source, sink, nullptr);
        EXPECT_TRUE(relayed.has_value());
        auto header = co_await msg_relay::fetch_header(f.buffer, source, 5);
        EXPECT_TRUE(header.has_value());
        const MessageHeader terminate = typed(f.buffer, *header);
        auto discarded = co_await msg_relay::discard_message(f.buffer, terminate, source);
        EXPECT_TRUE(discarded.has_value());
        // Equal positions mean that no byte of the discarded message is still readable.
        EXPECT_EQ(f.buffer.read_position(), f.buffer.write_position());
        auto flushed = co_await f.buffer.flush(sink, nullptr);
        EXPECT_TRUE(flushed.has_value());
    });
    // The flush comes after the discard, so any leftover byte of the terminate message would show
    // up here.
    EXPECT_EQ(sink.written(), query);
}

TEST(DiscardMessage, BytesAfterTheMessageStayReadable) {
    Fixture f(4096);
    const std::string skipped = testkit::frontend::query("SELECT 1");
    const std::string kept = testkit::frontend::query("SELECT 2");
    // Both messages come in one chunk, so the discard finds the second already buffered and has to
    // stop exactly at its first byte.
    MemoryStream source(f.io.get_executor(), ReadScript().chunk(skipped + kept));
    run(f.io, [&]() -> asio::awaitable<void> {
        auto header = co_await msg_relay::fetch_header(f.buffer, source, 5);
        EXPECT_TRUE(header.has_value());
        const MessageHeader message = typed(f.buffer, *header);
        auto discarded = co_await msg_relay::discard_message(f.buffer, message, source);
        EXPECT_TRUE(discarded.has_value());
    });
    EXPECT_EQ(text_of(f.buffer.readable_bytes()), kept);
}

// The returned span lies in the buffer, so the read position is not moved past the message at
// once. The caller passes the advance along with its next request, when it is done with the bytes.
TEST(ReadMessage, GivesTheWholeMessageAndDefersItsAdvance) {
    Fixture f(4096);
    const std::string first = testkit::backend::ready_for_query('T');
    const std::string second = testkit::backend::ready_for_query('I');
    MemoryStream source(f.io.get_executor(), ReadScript().chunks(first + second, 2));
    run(f.io, [&]() -> asio::awaitable<void> {
        msg_relay::ReadRequest request{std::nullopt, first.size()};
        auto got = co_await msg_relay::read_message(f.buffer, request, source);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(text_of(*got), first);
        // Without this advance the second call would find the first message still readable and
        // return it again. The requested size can stay, as both messages are equally long.
        request.deferred_advance = first.size();
        auto next = co_await msg_relay::read_message(f.buffer, request, source);
        EXPECT_TRUE(next.has_value());
        EXPECT_EQ(text_of(*next), second);
    });
}

// One message body and what query_text must return for it; type is the byte sent on the wire, kind
// the value that selects how the body is read.
struct TextCase {
    const char* name;
    char type;
    protocol::FrontendMessageKind kind;
    std::string body;
    std::string outcome;  // the text, or the error's message
};

class QueryText : public testing::TestWithParam<TextCase> {};

TEST_P(QueryText, TakesTheStatementOnly) {
    const TextCase& c = GetParam();
    Fixture f(4096);
    const std::string message = testkit::frontend::message(c.type, c.body);
    const std::string next = testkit::frontend::message('S', "");
    // The next message is a chunk of its own, so reading beyond the first would be a separate
    // read.
    MemoryStream source(f.io.get_executor(), ReadScript().chunk(message).chunk(next));
    run(f.io, [&]() -> asio::awaitable<void> {
        auto header = co_await msg_relay::fetch_header(f.buffer, source, 5);
        EXPECT_TRUE(header.has_value());
        const MessageHeader parsed = typed(f.buffer, *header);
        auto text = co_await msg_relay::query_text(f.buffer, parsed, c.kind, source);
        // The text is copied into a string while the buffer still holds the bytes it views.
        EXPECT_EQ(text ? std::string(*text) : text.error().message(), c.outcome);
        // The header is still unread and the next message was not read.
        EXPECT_EQ(f.buffer.read_position(), 0u);
    });
}

using protocol::FrontendMessageKind;
// Explicit lengths keep the NUL bytes in the bodies. Parse yields the statement without its name,
// Describe an empty text and no error. A missing NUL and a byte that is not UTF-8 fail with
// different messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryText,
    testing::Values(TextCase{"query", 'Q', FrontendMessageKind::Query, std::string("SELECT 1\0", 9), "SELECT 1"},
                    TextCase{"parse", 'P', FrontendMessageKind::Parse, std::string("stmt\0SELECT $1\0\0\0", 18),
                             "SELECT $1"},
                    TextCase{"describe", 'D', FrontendMessageKind::Describe, std::string("Sname\0", 6), ""},
                    TextCase{"no_nul", 'Q', FrontendMessageKind::Query, "SELECT 1", "View query contents error"},
                    TextCase{"bad_utf8", 'Q', FrontendMessageKind::Query, std::string("SELECT '\xff'\0", 12),
                             "Stringize query contents error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The debug form spells out the variant, its fields and nested causes, unlike message(), which
// gives one sentence.
TEST(BufferErrorText, DebugFormsNameTheFields) {
    const BufferError too_small = BufferError::BufferTooSmall{512, 600};
    EXPECT_EQ(too_small.debug_text(), "BufferTooSmall { buffer_len: 512, requested: 600 }");
    const msg_relay::MessageError header = msg_relay::MessageError::HeaderError{
        BufferError::Reading{5, errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "early eof")}};
    EXPECT_EQ(header.debug_text(), "HeaderError { source: Reading { length: 5, source: \"early eof\" } }");
    // The kind is found through the wrapping HeaderError, so callers need not unwrap the message
    // error first.
    EXPECT_TRUE(header.is_buffer_failure(BufferError::Kind::Reading));
}

}  // namespace
