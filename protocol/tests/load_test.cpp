/*
 * Feeds hand-built message frames through a connected pair of local sockets and checks what the
 * loading code returns, down to the bytes it leaves unread. A writer coroutine or a plain write
 * fills one end, the loads run on the same io_context, and outcomes are turned into text so that
 * headers, bodies and error chains can be compared alike. The case table runs twice, against the
 * free load functions and against MessageReader, which must agree. Further tests cover messages in
 * sequence, untouched buffers, the number of socket reads, the room a reader has for a body, and
 * error texts.
 */
#include "protocol/load.hpp"
#include "protocol/message_reader.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "asio_support.hpp"
#include "errors/error_chain.hpp"

namespace {

using namespace std::string_literals;
using protocol_tests::Socket;

// Picks the set of type bytes a case is loaded with. The same byte can differ between them: 'Z'
// loads as ReadyForQuery from the backend but is an unknown kind from the frontend.
enum class Family { Frontend, Backend };

struct LoadCase {
    std::string name;
    Family family;
    std::string input;
    // Size of the buffer given for the body alone; the five header bytes do not count against it,
    // so an empty body loads with 0.
    std::size_t buffer_size;
    // "kind raw_length body_length body" or the error chain.
    std::string result;
    // What the stream still holds after the load.
    std::string rest;
};

// Builds one message: the type byte, the length as four big-endian bytes, then the body. The
// length is written as given and not checked against the body, so a case can claim 10 and send
// only three body bytes. A truthful length is the body size plus 4, as with 13 for the nine bytes
// of "SELECT 1\0".
std::string frame(char type, std::int32_t length, std::string body = {}) {
    // Going through unsigned keeps the bit pattern of negative lengths: -1 becomes four 0xFF
    // bytes.
    const auto bits = static_cast<std::uint32_t>(length);
    std::string out{type, static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                    static_cast<char>(bits)};
    return out + body;
}

// Turns a load result into the text form used by LoadCase::result. On success the body is taken
// from the front of `buffer`, so this must run before another load reuses it, and body_length must
// not exceed the buffer size.
template <typename Kind>
std::string shown(const errors::Result<protocol::MessageHeader<Kind>, protocol::LoadError>& loaded,
                  std::span<const std::byte> buffer) {
    if (!loaded) {
        return errors::chain_text(loaded.error());
    }
    return fmt::format("{} {} {} {}", protocol::debug_text(loaded->kind), loaded->raw_length, loaded->body_length,
                       protocol_tests::text(buffer.first(loaded->body_length)));
}

// Both TEST_P bodies below hang on this fixture, so a case added to the table is checked against
// both ways of loading.
class LoadOneMessage : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadOneMessage, GivesHeaderOrErrorAndLeavesTheRest) {
    const auto& c = GetParam();
    boost::asio::io_context io;
    Socket reader(io), writer(io);
    boost::asio::local::connect_pair(reader, writer);
    // Nothing is sent until `run` drives io. Pieces of 3 bytes split the header: for a Query of
    // length 13 the first piece holds the type and two length bytes, the second the other two
    // length bytes and the first byte of the body.
    boost::asio::co_spawn(io, protocol_tests::trickle(writer, c.input, 3), boost::asio::detached);

    // The 0xAA filler would show up in the result if a load reported a body it had not written.
    std::vector<std::byte> buffer(c.buffer_size, std::byte{0xAA});
    std::string result;
    if (c.family == Family::Frontend) {
        result = shown(protocol_tests::run(io, protocol::load_frontend_message(reader, buffer)), buffer);
    } else {
        result = shown(protocol_tests::run(io, protocol::load_backend_message(reader, buffer)), buffer);
    }
    EXPECT_EQ(result, c.result);
    // This read blocks and nothing drives io any more, so it ends only because `trickle` has
    // already shut down its sending side during the run above.
    EXPECT_EQ(protocol_tests::read_rest(reader), c.rest);
}

// The reader's `load` gives the same, and what it read ahead is what the
// stream would still hold.
TEST_P(LoadOneMessage, TheReaderLoadsTheSame) {
    const auto& c = GetParam();
    boost::asio::io_context io;
    Socket reader(io), writer(io);
    boost::asio::local::connect_pair(reader, writer);
    boost::asio::co_spawn(io, protocol_tests::trickle(writer, c.input, 3), boost::asio::detached);

    // Smaller than the 100-byte body of one case, so `load` has to deliver bodies that the
    // reader's own buffer could not hold.
    std::vector<std::byte> read_buffer(64);
    protocol::MessageReader buffered(read_buffer);
    std::vector<std::byte> buffer(c.buffer_size, std::byte{0xAA});
    std::string result;
    if (c.family == Family::Frontend) {
        result = shown(protocol_tests::run(io, buffered.load<protocol::FrontendMessageKind>(reader, buffer)), buffer);
    } else {
        result = shown(protocol_tests::run(io, buffered.load<protocol::BackendMessageKind>(reader, buffer)), buffer);
    }
    EXPECT_EQ(result, c.result);
    // Bytes read ahead come before those still in the socket, so joining them in this order
    // restores the unread part of the stream.
    EXPECT_EQ(protocol_tests::text(buffered.pending()) + protocol_tests::read_rest(reader), c.rest);
}

const std::string early_eof = "\nCaused by:\n  -> early eof";

// The cases fix what each failure consumes. A length below 4 or a body too long for the buffer
// costs only the five header bytes, so the body stays in the stream. An unknown kind is skipped
// with its body, so the next message can be loaded: after 'p' with length 7, the three bytes "abc"
// are gone and "n" remains. The `s` suffix keeps embedded zero bytes that a plain literal would be
// cut at.
INSTANTIATE_TEST_SUITE_P(
    Frames, LoadOneMessage,
    ::testing::Values(
        LoadCase{"Query", Family::Frontend, frame('Q', 13, "SELECT 1\0"s) + "next", 100, "Query 13 9 SELECT 1\0"s,
                 "next"},
        LoadCase{"EmptyBodyNeedsNoBuffer", Family::Backend, frame('Z', 4) + "x", 0, "ReadyForQuery 4 0 ", "x"},
        LoadCase{"BodyFillsTheBufferExactly", Family::Backend, frame('D', 104, std::string(100, 'b')), 100,
                 "DataRow 104 100 " + std::string(100, 'b'), ""},
        LoadCase{"BodyOneByteTooLong", Family::Backend, frame('D', 105, "first" + std::string(96, 'b')), 100,
                 "Provided buffer (100) is shorter than a packet length (body_length = 101, packet_id = 68 (D), "
                 "raw_length = 105).",
                 "first" + std::string(96, 'b')},
        LoadCase{"LengthThree", Family::Backend, frame('Z', 3) + "rest", 10, "Invalid length received: 3", "rest"},
        LoadCase{"LengthZero", Family::Backend, frame('Z', 0), 10, "Invalid length received: 0", ""},
        LoadCase{"LengthMinusOne", Family::Frontend, frame('Q', -1), 10, "Invalid length received: -1", ""},
        LoadCase{"LengthMostNegative", Family::Frontend, frame('Q', INT32_MIN), 10,
                 "Invalid length received: -2147483648", ""},
        LoadCase{"UnknownFrontendKindIsConsumed", Family::Frontend, frame('Z', 4) + frame('Q', 4), 10,
                 "Unknown packet kind received\nCaused by:\n  -> Unknown packet kind 'Z' (#0x5a)", frame('Q', 4)},
        LoadCase{"UnknownBackendKindBodyIsConsumed", Family::Backend, frame('p', 7, "abc") + "n", 10,
                 "Unknown packet kind received\nCaused by:\n  -> Unknown packet kind 'p' (#0x70)", "n"},
        LoadCase{"EndBeforeTypeByte", Family::Backend, "", 10, "Reading message id error" + early_eof, ""},
        LoadCase{"EndInsideLength", Family::Backend, "Z\0\0"s, 10, "Reading packet length error" + early_eof, ""},
        LoadCase{"EndInsideBody", Family::Backend, frame('D', 10, "abc"), 10, "Reading packet body error" + early_eof,
                 ""}),
    [](const auto& info) { return info.param.name; });

TEST(LoadMessage, MessagesArrivingInPiecesLoadOneAfterAnother) {
    boost::asio::io_context io;
    Socket reader(io), writer(io);
    boost::asio::local::connect_pair(reader, writer);
    // The frames take 7, 12, 14 and 6 bytes, 39 in all. In pieces of two, the second frame starts
    // in the middle of a piece, so a load must not take bytes beyond its own message.
    const std::string stream = frame('T', 6, "\0\0"s) + frame('D', 11, "\0\1\0\0\0\1t"s) +
                               frame('C', 13, "SELECT 1\0"s) + frame('Z', 5, "I");
    boost::asio::co_spawn(io, protocol_tests::trickle(writer, stream, 2), boost::asio::detached);

    std::vector<std::byte> buffer(16);
    // The lambda's captures live in a temporary that lasts to the end of this statement, which is
    // enough because `run` returns the coroutine's result and so has finished it.
    const auto loaded = protocol_tests::run(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        // One round more than there are messages, so the last load meets the end of the stream
        // before a type byte.
        for (int i = 0; i < 5; ++i) {
            seen.push_back(shown(co_await protocol::load_backend_message(reader, buffer), buffer));
        }
        co_return seen;
    }());
    EXPECT_EQ(loaded, (std::vector<std::string>{"RowDescription 6 2 \0\0"s, "DataRow 11 7 \0\1\0\0\0\1t"s,
                                                "CommandComplete 13 9 SELECT 1\0"s, "ReadyForQuery 5 1 I",
                                                "Reading message id error" + early_eof}));
}

TEST(LoadMessage, EmptyBodyLeavesTheBufferAlone) {
    boost::asio::io_context io;
    Socket reader(io), writer(io);
    boost::asio::local::connect_pair(reader, writer);
    boost::asio::co_spawn(io, protocol_tests::trickle(writer, frame('I', 4), 5), boost::asio::detached);
    std::vector<std::byte> buffer(4, std::byte{0xAA});
    const auto loaded = protocol_tests::run(io, protocol::load_backend_message(reader, buffer));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->kind, protocol::BackendMessageKind::EmptyQueryResponse);
    EXPECT_EQ(buffer, std::vector<std::byte>(4, std::byte{0xAA}));
}

// Counts the reads that reach the socket.
struct CountingStream {
    Socket& socket;
    int reads = 0;
    using executor_type = Socket::executor_type;
    executor_type get_executor() { return socket.get_executor(); }
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        // Counted when the read is started, so a read that finds only the end of the stream counts
        // too.
        ++reads;
        return socket.async_read_some(buffers, std::forward<Token>(token));
    }
};

TEST(MessageReader, AReplyOfSeveralMessagesTakesOneRead) {
    boost::asio::io_context io;
    Socket reader(io), writer(io);
    boost::asio::local::connect_pair(reader, writer);
    const std::string reply = frame('T', 6, "\0\0"s) + frame('D', 11, "\0\1\0\0\0\1t"s) +
                              frame('C', 13, "SELECT 1\0"s) + frame('Z', 5, "I");
    // Written and closed before any read starts, so all 39 bytes are waiting and fit into the
    // 128-byte chunk at once.
    boost::asio::write(writer, boost::asio::buffer(reply));
    writer.close();

    CountingStream counted{reader};
    std::vector<std::byte> chunk(128);
    protocol::MessageReader buffered(chunk);
    const auto seen = protocol_tests::run(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) {
            auto message = co_await buffered.next<protocol::BackendMessageKind>(counted);
            // EXPECT rather than ASSERT, since ASSERT expands to a plain `return`, which a
            // coroutine may not contain.
            EXPECT_TRUE(message.has_value());
            // The body lies in the reader's own buffer.
            EXPECT_TRUE(message->body.empty() || (message->body.data() >= chunk.data() &&
                                                  message->body.data() + message->body.size() <= chunk.data() + 128));
            out.push_back(
                fmt::format("{} {}", protocol::debug_text(message->header.kind), protocol_tests::text(message->body)));
        }
        auto end = co_await buffered.next<protocol::BackendMessageKind>(counted);
        out.push_back(end ? "more" : errors::chain_text(end.error()));
        co_return out;
    }());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"RowDescription \0\0"s, "DataRow \0\1\0\0\0\1t"s, "CommandComplete SELECT 1\0"s,
                                        "ReadyForQuery I", "Reading message id error\nCaused by:\n  -> early eof"}));
    EXPECT_EQ(counted.reads, 2);  // the reply, then the end of the stream
}

TEST(MessageReader, MessagesInPiecesAndLongerThanTheBuffer) {
    boost::asio::io_context io;
    Socket reader(io), writer(io);
    boost::asio::local::connect_pair(reader, writer);
    // Bodies of 7, 9 and 12 bytes through a 16-byte buffer, two bytes at a time.
    const std::string stream = frame('D', 11, "\0\1\0\0\0\1t"s) + frame('C', 13, "SELECT 1\0"s) +
                               frame('D', 16, std::string(12, 'x'));
    boost::asio::co_spawn(io, protocol_tests::trickle(writer, stream, 2), boost::asio::detached);

    // The first two frames take 12 and 14 bytes, so the reader must reuse its space between
    // messages. The header takes five of the 16 bytes, leaving 11 for a body: 9 fits, 12 is
    // refused, and the error names 11 rather than 16.
    std::vector<std::byte> chunk(16);
    protocol::MessageReader buffered(chunk);
    const auto seen = protocol_tests::run(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
            auto message = co_await buffered.next<protocol::BackendMessageKind>(reader);
            out.push_back(message ? fmt::format("{} {}", protocol::debug_text(message->header.kind),
                                                protocol_tests::text(message->body))
                                  : errors::chain_text(message.error()));
        }
        co_return out;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "DataRow \0\1\0\0\0\1t"s, "CommandComplete SELECT 1\0"s,
                        "Provided buffer (11) is shorter than a packet length (body_length = 12, packet_id = 68 (D), "
                        "raw_length = 16)."}));
}

TEST(LoadError, DebugFormNamesTheFields) {
    // The values are kind, raw length, buffer length and body length, in that order; 69996 is
    // 70000 less the four bytes of the length itself.
    const protocol::LoadError error = protocol::LoadError::BufferTooShort{81, 70000, 66560, 69996};
    EXPECT_EQ(error.message(),
              "Provided buffer (66560) is shorter than a packet length (body_length = 69996, packet_id = 81 (Q), "
              "raw_length = 70000).");
    EXPECT_EQ(error.debug_text(),
              "BufferTooShort { packet_kind: 81, raw_length: 70000, buffer_length: 66560, body_length: 69996 }");
    // There is no underlying cause, so an error chain would show this message alone.
    EXPECT_EQ(error.source(), nullptr);
}

}  // namespace
