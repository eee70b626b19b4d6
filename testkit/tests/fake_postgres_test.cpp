#include "testkit/fake_postgres.hpp"
#include "testkit/run.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "testkit/pg_messages.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testkit::FakePostgres;
using testkit::FakeScript;
namespace backend = testkit::backend;
namespace frontend = testkit::frontend;

using testkit::run;

// The socket takes the executor of the calling coroutine, so its completions run on the client's
// io_context even where the server runs on another one. The port comes from the running server,
// which is why start has to succeed first. A failed connect throws out of the coroutine.
asio::awaitable<tcp::socket> connect(const FakePostgres& fake) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), fake.port()}, asio::use_awaitable);
    co_return socket;
}

// Waits until count bytes are there, however TCP splits them. If the stream ends or fails earlier,
// async_read throws, so a short answer never comes back as a shorter string. The socket is held by
// reference and must outlive the awaited call.
asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t count) {
    std::string data(count, '\0');
    co_await asio::async_read(socket, asio::buffer(data), asio::use_awaitable);
    co_return data;
}

// How the connection ends once the server is done: reads until an error.
asio::awaitable<error_code> read_end(tcp::socket& socket) {
    // The contents are thrown away, so bytes the caller has not read yet do not hide how the
    // connection ends. as_tuple hands the error back as a value; with plain use_awaitable it would
    // be thrown instead.
    char buffer[64];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return ec;
        }
    }
}

// Plays a whole session: a refused TLS request, startup, one query, termination and the end of the
// stream. The other tests here each take up a single behaviour of the server.
TEST(FakePostgres, FollowsItsScriptWithARealClient) {
    asio::io_context io;
    const std::string startup = frontend::startup_message({{"user", "alice"}, {"database", "db"}});
    // Four messages sent as one block. The client later reads exactly greeting.size() bytes, so
    // nothing of the greeting is left over to be mistaken for the answer to the query.
    const std::string greeting = backend::authentication_ok() + backend::parameter_status("server_version", "15.0") +
                                 backend::backend_key_data(7, 42) + backend::ready_for_query();
    // The outer braces hold one script per connection, here a single one. The startup message has
    // no type byte in the PostgreSQL protocol, so it needs expect_untyped_message, while the query
    // and the termination are matched by their letters 'Q' and 'X'.
    auto fake = FakePostgres::start(io.get_executor(), {FakeScript()
                                                            .expect(frontend::ssl_request())
                                                            .send(backend::ssl_refused())
                                                            .expect_untyped_message()
                                                            .send(greeting)
                                                            .expect_message('Q')
                                                            .send(backend::command_complete("SELECT 1"))
                                                            .expect_message('X')
                                                            .expect_eof()});
    ASSERT_TRUE(fake) << errors::chain_text(fake.error());
    run(io, [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await connect(*fake);
        co_await asio::async_write(socket, asio::buffer(frontend::ssl_request()), asio::use_awaitable);
        // The refusal is a single byte without a length, so exactly one byte is read before the
        // startup message goes out.
        const std::string answer = co_await read_exactly(socket, 1);
        EXPECT_EQ(answer, "N");
        co_await asio::async_write(socket, asio::buffer(startup), asio::use_awaitable);
        const std::string got = co_await read_exactly(socket, greeting.size());
        EXPECT_EQ(got, greeting);
        // Both messages go out in one write. The step for 'Q' must therefore take only its own
        // message and leave the 'X' for the following step, however many bytes arrive together.
        co_await asio::async_write(socket, asio::buffer(frontend::query("SELECT 1") + frontend::terminate()),
                                   asio::use_awaitable);
        const std::string complete = co_await read_exactly(socket, backend::command_complete("SELECT 1").size());
        EXPECT_EQ(complete, backend::command_complete("SELECT 1"));
        // Closes only the sending direction. The script's last step needs this end of stream, and
        // the receiving direction has to stay open for read_end to see how the server finishes.
        socket.shutdown(tcp::socket::shutdown_send);
        co_await fake->wait_finished(1);
        const error_code end = co_await read_end(socket);
        EXPECT_EQ(end, asio::error::eof);
    });
    // Reports are collected in the server rather than raised in the client, so a test that left
    // this out could pass although the script was not followed.
    EXPECT_THAT(fake->failures(), IsEmpty());
    EXPECT_EQ(fake->accepted(), 1u);
    // The index counts from 0, while the failure texts call the same connection "connection 1".
    // The expected value joins the client's four messages in sending order, with no gap or
    // separator between them.
    EXPECT_EQ(fake->received(0),
              frontend::ssl_request() + startup + frontend::query("SELECT 1") + frontend::terminate());
}

// One script that the client breaks, with the exact report expected for it. client_sends is
// written in one go right after connecting, and failure is compared as a whole string, so a change
// in the wording of the reports shows up here.
struct MismatchCase {
    const char* name;
    FakeScript script;
    std::string client_sends;
    std::string failure;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it
    // the parameter would be shown as raw bytes.
    friend void PrintTo(const MismatchCase& c, std::ostream* out) { *out << c.name; }
};

class FakePostgresMismatch : public testing::TestWithParam<MismatchCase> {};

// After a mismatch the server must end the connection by itself: the client sends nothing more and
// does not shut down, so read_end returns only because the server closed.
TEST_P(FakePostgresMismatch, IsReportedAndClosesTheConnection) {
    const MismatchCase& c = GetParam();
    asio::io_context io;
    auto fake = FakePostgres::start(io.get_executor(), {c.script});
    ASSERT_TRUE(fake);
    run(io, [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await connect(*fake);
        co_await asio::async_write(socket, asio::buffer(c.client_sends), asio::use_awaitable);
        const error_code end = co_await read_end(socket);
        // Either ending is accepted. Closing a TCP socket that still holds unread input can reach
        // the peer as a reset instead of an orderly end, and a mismatch may leave such input
        // behind.
        EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
    });
    EXPECT_THAT(fake->failures(), ElementsAre(c.failure));
}

// Steps are counted from 1, and sends count too: in wrong_message_type the "hi" is step 1 and the
// failing expectation step 2. read_timeout is a setting and takes no number, so the expectation
// after it is still step 1. A message length includes its own four bytes, hence 58 00 00 00 04 is
// a complete 'X' message and a length of 2 is impossible. The timeout case sends 2 of 4 bytes and
// leaves the stream open, so only the 50 ms limit can end the wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakePostgresMismatch,
    testing::Values(
        MismatchCase{"wrong_bytes", FakeScript().expect("abcd"), "abxd",
                     "connection 1, step 1 (expect 4 bytes 61 62 63 64): received 61 62 78 64"},
        MismatchCase{"wrong_message_type", FakeScript().send("hi").expect_message('Q'), frontend::terminate(),
                     "connection 1, step 2 (expect a message of type 'Q'): received a message of type 'X' "
                     "(58 00 00 00 04)"},
        MismatchCase{"impossible_length", FakeScript().expect_untyped_message(), testkit::int32_bytes(2),
                     "connection 1, step 1 (expect an untyped message): received an impossible message length 2 "
                     "(00 00 00 02)"},
        MismatchCase{"bytes_instead_of_eof", FakeScript().expect_eof(), "z",
                     "connection 1, step 1 (expect the end of the stream): received 7a instead"},
        MismatchCase{"read_timeout", FakeScript().read_timeout(std::chrono::milliseconds(50)).expect_bytes(4), "ab",
                     "connection 1, step 1 (expect 4 bytes): timed out after 50 ms; received 61 62"}),
    [](const auto& info) { return info.param.name; });

// Unlike the timeout case, the stream really ends here: two of the four bytes arrive and then the
// client's end of stream. The report has to tell the two apart and still list the bytes that did
// come, 61 62.
TEST(FakePostgres, ClientThatClosesEarlyIsReported) {
    asio::io_context io;
    auto fake = FakePostgres::start(io.get_executor(), {FakeScript().expect("abcd")});
    ASSERT_TRUE(fake);
    run(io, [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await connect(*fake);
        co_await asio::async_write(socket, asio::buffer(std::string("ab")), asio::use_awaitable);
        socket.shutdown(tcp::socket::shutdown_send);
        co_await fake->wait_finished(1);
    });
    EXPECT_THAT(fake->failures(),
                ElementsAre("connection 1, step 1 (expect 4 bytes 61 62 63 64): the client closed the connection "
                            "after sending 61 62"));
}

// A script that succeeds, together with the error its client must get from the first read after
// the greeting.
struct EndingCase {
    const char* name;
    FakeScript script;
    error_code client_sees;
    friend void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }
};

class FakePostgresEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(FakePostgresEnding, ClientSeesHowTheServerEnds) {
    const EndingCase& c = GetParam();
    asio::io_context io;
    auto fake = FakePostgres::start(io.get_executor(), {c.script});
    ASSERT_TRUE(fake);
    run(io, [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await connect(*fake);
        const std::string hello = co_await read_exactly(socket, 5);
        EXPECT_EQ(hello, "hello");
        // Waiting first means the server is through with its script, so the read that follows
        // looks at the final state of the connection.
        co_await fake->wait_finished(1);
        const error_code end = co_await read_end(socket);
        EXPECT_EQ(end, c.client_sees) << end.message();
    });
    EXPECT_THAT(fake->failures(), IsEmpty());
}

// Running out of steps ends the connection just as an explicit close does, with eof. Only reset
// gives connection_reset. Since a reset is scripted here, it must not be listed as a failure.
INSTANTIATE_TEST_SUITE_P(Cases, FakePostgresEnding,
                         testing::Values(EndingCase{"close", FakeScript().send("hello").close(), asio::error::eof},
                                         EndingCase{"end_of_script", FakeScript().send("hello"), asio::error::eof},
                                         EndingCase{"reset", FakeScript().send("hello").reset(),
                                                    asio::error::connection_reset}),
                         [](const auto& info) { return info.param.name; });

TEST(FakePostgres, HangKeepsTheConnectionOpenUntilStop) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    // The step after hang must not be reached: its bytes would end the quiet period the test
    // checks for.
    auto fake = FakePostgres::start(io.get_executor(), {FakeScript().send("x").hang().send("never")});
    ASSERT_TRUE(fake);
    run(io, [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await connect(*fake);
        const std::string x = co_await read_exactly(socket, 1);
        EXPECT_EQ(x, "x");
        // Returns although the connection is still open, so a script that has come to its hang
        // already counts as finished.
        co_await fake->wait_finished(1);
        // Nothing arrives and the connection stays open.
        char byte = 0;
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(100));
        auto result = co_await (socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
        // The index tells which operand won: 0 would mean that a byte arrived, 1 that the 100 ms
        // passed first. The losing operation is cancelled, which leaves the socket free for
        // read_end.
        EXPECT_EQ(result.index(), 1u);
        fake->stop();
        const error_code end = co_await read_end(socket);
        EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
    });
    EXPECT_THAT(fake->failures(), IsEmpty());
}

// Scripts are used in the order given, one per connection: the first client gets "one", the second
// "two".
TEST(FakePostgres, EachScriptServesOneConnectionThenFurtherClientsAreRefused) {
    asio::io_context io;
    auto fake = FakePostgres::start(io.get_executor(), {FakeScript().send("one"), FakeScript().send("two")});
    ASSERT_TRUE(fake);
    run(io, [&]() -> asio::awaitable<void> {
        for (const char* expected : {"one", "two"}) {
            tcp::socket socket = co_await connect(*fake);
            const std::string got = co_await read_exactly(socket, 3);
            EXPECT_EQ(got, expected);
        }
        // Both connections must be through before the third attempt, because the refusal is
        // expected only once the scripts are used up.
        co_await fake->wait_finished(2);
        tcp::socket third(io);
        auto [ec] = co_await third.async_connect({asio::ip::make_address_v4("127.0.0.1"), fake->port()},
                                                 asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::connection_refused);
    });
    EXPECT_THAT(fake->failures(), IsEmpty());
    EXPECT_EQ(fake->accepted(), 2u);
}

TEST(FakePostgres, StartEachServesEveryConnectionUntilStopped) {
    asio::io_context io;
    // One script is replayed from its first step for each client, in contrast to start, where the
    // number of scripts limits the number of connections.
    auto fake = FakePostgres::start_each(io.get_executor(), FakeScript().expect("ping").send("pong"));
    ASSERT_TRUE(fake);
    run(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            tcp::socket socket = co_await connect(*fake);
            co_await asio::async_write(socket, asio::buffer(std::string("ping")), asio::use_awaitable);
            const std::string got = co_await read_exactly(socket, 4);
            EXPECT_EQ(got, "pong");
        }
        co_await fake->wait_finished(3);
        fake->stop();
    });
    EXPECT_THAT(fake->failures(), IsEmpty());
    EXPECT_EQ(fake->accepted(), 3u);
}

TEST(FakePostgres, StopInTheMiddleOfAScriptIsAFailure) {
    asio::io_context io;
    auto fake = FakePostgres::start(io.get_executor(), {FakeScript().expect("abcd")});
    ASSERT_TRUE(fake);
    run(io, [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await connect(*fake);
        // The pause gives the server time to accept and to begin waiting for "abcd". The stop then
        // falls inside an unfinished step, which is what makes it a failure; after a hang it is
        // none.
        asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
        fake->stop();
        co_await fake->wait_finished(1);
    });
    EXPECT_THAT(fake->failures(), ElementsAre(HasSubstr("the server was stopped")));
}

// The server on a thread of its own, the waiter on the test's thread.
TEST(FakePostgresWaitWithin, WaitsFromAnotherThreadForAtMostItsLimit) {
    asio::io_context server_io;
    // The guard has to exist before the thread starts. Without it run() would find no work and
    // return at once, and the server started afterwards would have nobody to run it.
    auto work = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });
    auto fake = FakePostgres::start(server_io.get_executor(), {FakeScript().expect(frontend::terminate()),
                                                               FakeScript().expect(frontend::terminate())});
    ASSERT_TRUE(fake) << errors::chain_text(fake.error());
    asio::io_context io;
    run(io, [&]() -> asio::awaitable<void> {
        tcp::socket finishing = co_await connect(*fake);
        co_await asio::async_write(finishing, asio::buffer(frontend::terminate()), asio::use_awaitable);
        // The limit is only an upper bound: the wait returns true as soon as the connection has
        // finished, so the ten seconds are not spent in a normal run.
        EXPECT_TRUE(co_await fake->wait_finished_within(1, std::chrono::seconds(10)));
        tcp::socket silent = co_await connect(*fake);  // its script waits for bytes that never come
        const auto started = std::chrono::steady_clock::now();
        // The count is a total since the start, not a number of further connections: the first one
        // is already included, and 2 is missed only because the silent one is still waiting.
        EXPECT_FALSE(co_await fake->wait_finished_within(2, std::chrono::milliseconds(100)));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    });
    // Posted so that stop runs on the server's thread, in turn with its other handlers. The order
    // of these lines matters: the stop ends the silent connection, dropping the guard lets run()
    // return when no work is left, and the join makes sure the server's thread is done before its
    // count is read.
    asio::post(server_io, [&] { fake->stop(); });
    work.reset();
    server_thread.join();
    EXPECT_EQ(fake->finished(), 2u);  // the silent one ended by the stop
}

}  // namespace
