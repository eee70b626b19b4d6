/*
 * Exercises an in-memory stream that takes the place of a socket, both alone with scripted input
 * and as a connected pair. Reads take their data from a script, from later pushes or from the
 * other end, while writes are recorded and can be cut short or made to fail. The tests go through
 * Asio's own async_read and async_write as well as single operations, because the stream has to
 * satisfy the composed ones. Most of them run as one coroutine on an io_context, with timers
 * standing in for events that happen while a read is waiting.
 */
#include "testkit/memory_stream.hpp"
#include "testkit/run.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testkit::MemoryStream;
using testkit::ReadScript;

using testkit::run;

// Keeps the error and the data of one read together, so a single comparison checks both; an error
// that came with unexpected bytes would not go unnoticed.
struct ReadResult {
    error_code ec;
    std::string data;
    bool operator==(const ReadResult&) const = default;
};

// Lets GoogleTest print a readable error and text when a comparison fails.
std::ostream& operator<<(std::ostream& out, const ReadResult& r) {
    return out << r.ec.message() << " '" << r.data << "'";
}

// Performs one read and no more, which keeps chunk boundaries visible; async_read would hide them
// by looping. The buffer is cut to the n bytes delivered, so a failed read with n = 0 gives an
// empty string instead of filler zeros.
asio::awaitable<ReadResult> read_some(MemoryStream& stream, std::size_t size) {
    std::string buffer(size, '\0');
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    buffer.resize(n);
    co_return ReadResult{ec, buffer};
}

const error_code eof = asio::error::eof;

// buffer_size is the room offered to each read, so together with chunks it decides how the data is
// divided.
struct ShortReadCase {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t buffer_size;
    std::vector<std::string> reads;  // what each read_some delivers before eof
};

class ShortReads : public testing::TestWithParam<ShortReadCase> {};

// A read stops at the end of a chunk even if there is room for more, and a chunk larger than the
// buffer is carried over to the next read.
TEST_P(ShortReads, EachReadDeliversAtMostOneChunk) {
    const ShortReadCase& c = GetParam();
    asio::io_context io;
    ReadScript script;
    for (const std::string& chunk : c.chunks) {
        script.chunk(chunk);
    }
    MemoryStream stream(io.get_executor(), script);
    run(io, [&]() -> asio::awaitable<void> {
        for (const std::string& expected : c.reads) {
            {
                const ReadResult got = co_await read_some(stream, c.buffer_size);
                EXPECT_EQ(got, (ReadResult{{}, expected}));
            }
        }
        {
            const ReadResult got = co_await read_some(stream, c.buffer_size);
            EXPECT_EQ(got, (ReadResult{eof, ""}));
        }
        {
            // The end is lasting: a second read after eof gets eof again instead of waiting.
            const ReadResult got = co_await read_some(stream, c.buffer_size);
            EXPECT_EQ(got, (ReadResult{eof, ""}));
        }
    });
}

// In small_buffer_splits_a_chunk, "abcde" read two bytes at a time gives "ab", "cd" and "e". The
// last read has room for one more byte, yet "f" comes separately because it belongs to the next
// chunk. With nothing scripted the first read already meets eof.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortReads,
    testing::Values(ShortReadCase{"large_buffer", {"abc", "defgh"}, 100, {"abc", "defgh"}},
                    ShortReadCase{"small_buffer_splits_a_chunk", {"abcde", "f"}, 2, {"ab", "cd", "e", "f"}},
                    ShortReadCase{"single_bytes", {"a", "b", "c"}, 8, {"a", "b", "c"}},
                    ShortReadCase{"nothing_scripted", {}, 8, {}}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryStream, ChunksHelperCutsDataIntoEqualReads) {
    asio::io_context io;
    // Seven bytes cut by three give 3 + 3 + 1, so the last piece is shorter and is not padded.
    MemoryStream stream(io.get_executor(), ReadScript().chunks("abcdefg", 3));
    run(io, [&]() -> asio::awaitable<void> {
        {
            const ReadResult got = co_await read_some(stream, 100);
            EXPECT_EQ(got.data, "abc");
        }
        {
            const ReadResult got = co_await read_some(stream, 100);
            EXPECT_EQ(got.data, "def");
        }
        {
            const ReadResult got = co_await read_some(stream, 100);
            EXPECT_EQ(got.data, "g");
        }
    });
}

TEST(MemoryStream, AsyncReadGathersAcrossChunks) {
    asio::io_context io;
    MemoryStream stream(io.get_executor(), ReadScript().chunks("0123456789", 1));
    run(io, [&]() -> asio::awaitable<void> {
        std::string buffer(8, '\0');
        // Each chunk holds one byte, so async_read needs eight reads to fill the buffer. It stops
        // there and leaves "89" in the script.
        const std::size_t n = co_await asio::async_read(stream, asio::buffer(buffer), asio::use_awaitable);
        EXPECT_EQ(n, 8u);
        EXPECT_EQ(buffer, "01234567");
        // Only two bytes remain: async_read reports the end of the stream with what it got.
        auto [ec, m] = co_await asio::async_read(stream, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, eof);
        EXPECT_EQ(m, 2u);
    });
}

// An error takes one place in the script, like a chunk. It delivers no bytes, is used up by the
// read that meets it and does not close the stream, so "cd" still arrives.
TEST(MemoryStream, ScriptedErrorFailsOneReadAndTheScriptGoesOn) {
    asio::io_context io;
    MemoryStream stream(io.get_executor(), ReadScript().chunk("ab").error(asio::error::connection_reset).chunk("cd"));
    run(io, [&]() -> asio::awaitable<void> {
        {
            const ReadResult got = co_await read_some(stream, 10);
            EXPECT_EQ(got, (ReadResult{{}, "ab"}));
        }
        {
            const ReadResult got = co_await read_some(stream, 10);
            EXPECT_EQ(got, (ReadResult{asio::error::connection_reset, ""}));
        }
        {
            const ReadResult got = co_await read_some(stream, 10);
            EXPECT_EQ(got, (ReadResult{{}, "cd"}));
        }
        {
            const ReadResult got = co_await read_some(stream, 10);
            EXPECT_EQ(got, (ReadResult{eof, ""}));
        }
    });
}

// Asio requires that a completion handler is not called from within the initiating function, even
// if the result is known at once. Callers rely on it, for example when they hold a lock or set up
// state after starting an operation.
TEST(MemoryStream, CompletionNeverRunsInsideTheInitiatingCall) {
    asio::io_context io;
    MemoryStream stream(io.get_executor(), ReadScript().chunk("x"));
    char byte = 0;
    bool read_done = false;
    bool write_done = false;
    stream.async_read_some(asio::buffer(&byte, 1), [&](error_code, std::size_t) { read_done = true; });
    stream.async_write_some(asio::buffer("y", 1), [&](error_code, std::size_t) { write_done = true; });
    // Both operations could have completed immediately, yet the handlers may run only once the
    // io_context does. The flags and byte are captured or written by reference and so must live
    // until run() returns.
    EXPECT_FALSE(read_done);
    EXPECT_FALSE(write_done);
    io.run();
    EXPECT_TRUE(read_done);
    EXPECT_TRUE(write_done);
    EXPECT_EQ(byte, 'x');
}

TEST(MemoryStream, WriteSizeLimitMakesShortWritesThatAsyncWriteCompletes) {
    asio::io_context io;
    MemoryStream stream(io.get_executor());
    stream.limit_write_size(3);
    run(io, [&]() -> asio::awaitable<void> {
        // A single write is allowed to take less than it was offered: 3 of the 6 bytes here,
        // without an error. The caller has to look at n.
        auto [ec, n] = co_await stream.async_write_some(asio::buffer(std::string_view("abcdef")),
                                                        asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 3u);
        // take_written also empties the record. That is why the later check of written() sees only
        // the ten digits and not "abc" in front of them.
        EXPECT_EQ(stream.take_written(), "abc");
        // async_write repeats the short writes until everything is out: 3 + 3 + 3 + 1 bytes.
        const std::size_t all = co_await asio::async_write(stream, asio::buffer(std::string_view("0123456789")),
                                                           asio::use_awaitable);
        EXPECT_EQ(all, 10u);
        EXPECT_EQ(stream.written(), "0123456789");
    });
}

// async_write gives up when a write transfers nothing without an error, so it ends with n = 0 and
// success instead of looping forever. An empty error code alone does not prove that the data was
// written.
TEST(MemoryStream, ZeroWriteLimitAcceptsNothing) {
    asio::io_context io;
    MemoryStream stream(io.get_executor());
    stream.limit_write_size(0);
    run(io, [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(std::string_view("abc")),
                                                  asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(stream.written(), "");
    });
}

// The two limits work together. Offered "abcdefgh", the stream takes "ab" and "cd", then only "e"
// because the allowance of 5 is used up. The error arrives along with the count of bytes accepted
// before it, and those bytes stay in the record.
TEST(MemoryStream, WritesFailAfterTheGivenNumberOfBytes) {
    asio::io_context io;
    MemoryStream stream(io.get_executor());
    stream.limit_write_size(2);
    stream.fail_writes_after(5, asio::error::connection_reset);
    run(io, [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(std::string_view("abcdefgh")),
                                                  asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::connection_reset);
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(stream.written(), "abcde");
    });
}

TEST(MemoryStream, OpenScriptWaitsForPushedReads) {
    asio::io_context io;
    // Without stay_open the read after "a" would get eof. With it, an exhausted script means that
    // more may come, and the read waits.
    MemoryStream stream(io.get_executor(), ReadScript().chunk("a").stay_open());
    run(io, [&]() -> asio::awaitable<void> {
        {
            const ReadResult got = co_await read_some(stream, 10);
            EXPECT_EQ(got.data, "a");
        }
        // The timer fires after the next read has begun, so the push has to wake a read that is
        // already waiting. It is a local of the coroutine and must stay alive until then, since
        // destroying it would cancel the wait.
        asio::steady_timer later(io, std::chrono::milliseconds(20));
        later.async_wait([&](error_code) {
            // The data is pushed before the end is marked, and the reader sees them in that order:
            // first "bc", then eof.
            stream.push_read("bc");
            stream.end_reads();
        });
        {
            const ReadResult got = co_await read_some(stream, 10);
            EXPECT_EQ(got, (ReadResult{{}, "bc"}));
        }
        {
            const ReadResult got = co_await read_some(stream, 10);
            EXPECT_EQ(got, (ReadResult{eof, ""}));
        }
    });
}

TEST(MemoryStream, WaitingReadCanBeCancelled) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    MemoryStream stream(io.get_executor(), ReadScript().stay_open());
    run(io, [&]() -> asio::awaitable<void> {
        char byte = 0;
        asio::steady_timer timer(io, std::chrono::milliseconds(20));
        // as_tuple turns a failed read into an ordinary result, so a read that ended early for
        // whatever reason would win with index 0. Index 1 therefore shows that the read was still
        // waiting when the timer fired. The operator returns only after the cancelled read has
        // completed, which is why byte and the stream can be used again.
        auto result = co_await (stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(result.index(), 1u);
        // The stream still works after the cancelled read.
        stream.push_read("z");
        {
            const ReadResult got = co_await read_some(stream, 1);
            EXPECT_EQ(got.data, "z");
        }
    });
}

// Closing has two different effects: a read that is already waiting ends with operation_aborted,
// while one started afterwards fails with bad_descriptor. Neither looks like the eof of an orderly
// end.
TEST(MemoryStream, CloseAbortsAWaitingRead) {
    asio::io_context io;
    MemoryStream stream(io.get_executor(), ReadScript().stay_open());
    run(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer later(io, std::chrono::milliseconds(10));
        later.async_wait([&](error_code) { stream.close(); });
        {
            const ReadResult got = co_await read_some(stream, 1);
            EXPECT_EQ(got.ec, asio::error::operation_aborted);
        }
        {
            const ReadResult got = co_await read_some(stream, 1);
            EXPECT_EQ(got.ec, asio::error::bad_descriptor);
        }
        EXPECT_FALSE(stream.is_open());
    });
}

TEST(MemoryStreamPair, WhatOneEndWritesTheOtherReads) {
    asio::io_context io;
    auto [client, server] = MemoryStream::make_pair(io.get_executor());
    // The limit belongs to this end only; the server's "ok" later crosses in one piece.
    client.limit_write_size(4);
    run(io, [&]() -> asio::awaitable<void> {
        // Completes although nobody is reading yet, so the pair holds written data until the other
        // end asks for it.
        co_await asio::async_write(client, asio::buffer(std::string_view("hello world")), asio::use_awaitable);
        // Written in pieces of four bytes, read in the same pieces.
        {
            const ReadResult got = co_await read_some(server, 100);
            EXPECT_EQ(got.data, "hell");
        }
        // The 11 bytes crossed as 4 + 4 + 3. After "hell" seven are left in two pieces, "o wo" and
        // "rld", which async_read joins.
        std::string rest(7, '\0');
        co_await asio::async_read(server, asio::buffer(rest), asio::use_awaitable);
        EXPECT_EQ(rest, "o world");
        co_await asio::async_write(server, asio::buffer(std::string_view("ok")), asio::use_awaitable);
        {
            const ReadResult got = co_await read_some(client, 100);
            EXPECT_EQ(got.data, "ok");
        }
        // In a pair a write is both delivered to the peer and kept in the writer's own record.
        EXPECT_EQ(server.written(), "ok");
    });
}

TEST(MemoryStreamPair, ReadWaitsForThePeerAndEndsWhenItCloses) {
    asio::io_context io;
    auto [a, b] = MemoryStream::make_pair(io.get_executor());
    run(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer later(io, std::chrono::milliseconds(10));
        later.async_wait([&](error_code) {
            // The stream is closed directly after the write is started, before its handler can
            // run. The byte must still reach the peer, and the end of the stream may only come
            // after it.
            a.async_write_some(asio::buffer("x", 1), [](error_code, std::size_t) {});
            a.close();
        });
        {
            const ReadResult got = co_await read_some(b, 10);
            EXPECT_EQ(got, (ReadResult{{}, "x"}));
        }
        {
            const ReadResult got = co_await read_some(b, 10);
            EXPECT_EQ(got, (ReadResult{eof, ""}));
        }
        // The closed peer can take no more data, so writing towards it fails, whereas reading from
        // it just ended with eof.
        auto [ec, n] = co_await b.async_write_some(asio::buffer("y", 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::broken_pipe);
    });
}

// Each direction ends separately: b gets eof at once, yet what b writes still reaches a.
TEST(MemoryStreamPair, ShutdownSendEndsOnlyThePeersReads) {
    asio::io_context io;
    auto [a, b] = MemoryStream::make_pair(io.get_executor());
    a.shutdown_send();
    run(io, [&]() -> asio::awaitable<void> {
        {
            const ReadResult got = co_await read_some(b, 10);
            EXPECT_EQ(got.ec, eof);
        }
        co_await asio::async_write(b, asio::buffer(std::string_view("still")), asio::use_awaitable);
        {
            const ReadResult got = co_await read_some(a, 10);
            EXPECT_EQ(got.data, "still");
        }
    });
}

}  // namespace
