// One connection attempt, the reset and the heart beat against scripted
// servers: what a real server would not do.
#include "servers_pool/server/establish.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backend_fixture.hpp"
#include "connection/connect.hpp"
#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "scram_sha_256/client.hpp"
#include "servers_pool/server/cancel.hpp"
#include "servers_pool/server/heart_beat.hpp"
#include "servers_pool/server/reset.hpp"
#include "servers_pool/server/shared.hpp"
#include "servers_pool/pool/pool_server.hpp"
#include "testkit/fake_postgres.hpp"
#include "testkit/pg_messages.hpp"
#include "testkit/require.hpp"

namespace servers_pool::server {
namespace {

using namespace std::chrono_literals;
namespace be = testkit::backend;
namespace fe = testkit::frontend;
using testkit::FakePostgres;
using testkit::FakeScript;

// Drives the opening, reset, heart beat check, cancel and return of a backend through real
// sockets, against servers that play fixed scripts on a background runtime. A test first starts a
// script with serve, then runs a coroutine with block_on and checks the result, the captured log
// and what the server received. serve must come first, since params takes the port from fake_.
// Later tests skip the login: they put a raw connection into a Backend from the shared fixture, so
// their scripts begin with the first query. Servers that must answer with the client's own nonce
// use a hand-written class instead.
class Establish : public ::testing::Test {
protected:
    Establish() : runtime_(2) {}
    ~Establish() override {
        // The scripted server runs on the runtime's executor, so it goes first, while the runtime
        // can still serve it. log_ is declared before runtime_ and is therefore destroyed after
        // it, so lines logged during the shutdown still have a capture to go to.
        fake_.reset();
        runtime_.shutdown(5s);
    }

    // A test may call this repeatedly: the new server is started while the argument is evaluated,
    // and only then does emplace destroy the previous one. Each call moves fake_ to another
    // server, so params and connect_backend reach the latest script.
    void serve(FakeScript script) {
        fake_.emplace(testkit::require(FakePostgres::start(runtime_.io_context().get_executor(), {std::move(script)})));
    }

    ConnectParams params(std::optional<std::string> password = "pw") {
        const auto address = *connection::IpSocketAddress::parse("127.0.0.1:" + std::to_string(fake_->port()));
        return ConnectParams{address, "alice", {}, std::string("shop"), std::move(password)};
    }

    // One attempt: plain TCP unless `tls` says otherwise.
    errors::Result<EstablishedConnection, ServerEstablishError> attempt(config::tls::BackendTlsConnector tls = plain(),
                                                                        runtime::Duration limit = 10s) {
        // The reporter and the parameters live in the coroutine's frame, so they outlast the whole
        // attempt, and the captured tls and limit stay valid because block_on holds this function
        // until the result is there. The address "db" with port 1 is only passed along as a label;
        // the port of the scripted server reaches the attempt through params alone.
        auto result = runtime_.block_on(
            [&]() -> boost::asio::awaitable<errors::Result<EstablishedConnection, ServerEstablishError>> {
                cluster::UpDownReporter reporter(Address::tcp("db", 1), backends_.up_down_sender());
                const auto connect = params();
                co_return co_await establish_backend("localhost", Address::tcp("db", 1), connect, reporter, tls, limit);
            });
        return std::move(*result);
    }

    static config::tls::BackendTlsConnector plain() {
        config::tls::BackendTlsConnector tls;
        tls.no_tls = true;
        return tls;
    }
    static config::tls::BackendTlsConnector tls_preferred() {
        config::tls::TlsClientConfig settings;
        return *config::tls::build_tls_connector(settings);
    }

    static std::string startup_and_trust() { return be::authentication_ok(); }

    logging::LogCapture log_{logging::Level::Trace};
    runtime::Runtime runtime_;
    testing::BackendFixture backends_;
    std::optional<FakePostgres> fake_;
};

// The SSL answer: anything but 'S' or 'N', or a close, ends the attempt.
TEST_F(Establish, SslRequestAnswers) {
    serve(FakeScript().expect(fe::ssl_request()).send("E").close());
    auto failed = attempt(tls_preferred());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(errors::chain_text(failed.error()),
              "Unable to request an SSL connection\nCaused by:\n  -> Unknown SSL response 'E' ('E')");

    serve(FakeScript().expect(fe::ssl_request()).close());
    failed = attempt(tls_preferred());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(
        errors::chain_text(failed.error()),
        "Unable to request an SSL connection\nCaused by:\n  -> Unable to read a response to the SSL request\n  -> "
        "early eof");
}

TEST_F(Establish, ReadyForQueryBodyAndKeys) {
    struct Case {
        std::string replies;
        std::string chain;
    };
    // The first body has two bytes, so its header says 4 + 2 = 6, where a ReadyForQuery is always
    // 5. The second has the right length but a status byte that does not exist. The third puts a
    // Notice where the first Authentication message is due; the same kind of message is accepted
    // once the login is over, as the last script of this test shows.
    const std::vector<Case> cases = {
        {be::message('Z', "II"),
         "Packet loading error while waiting for ready-for-query\nCaused by:\n  -> Invalid length in header: 6"},
        {be::ready_for_query('X'),
         "Packet loading error while waiting for ready-for-query\nCaused by:\n  -> Unknown ready-for-query ID: 'X'"},
        {be::notice_response({{'S', "NOTICE"}, {'M', "hi"}}) + be::authentication_ok(),
         "Login error\nCaused by:\n  -> Expected Authentication message, got  Notice."},
    };
    for (const auto& c : cases) {
        // The expected text decides where the replies go: a chain starting with "Login" replaces
        // the server's whole answer to the startup message, while the others need a completed
        // login first and so get an AuthenticationOk in front.
        const bool during_login = c.chain.starts_with("Login");
        serve(FakeScript()
                  .expect_untyped_message()
                  .send(during_login ? c.replies : be::authentication_ok() + c.replies)
                  .close());
        auto failed = attempt();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(errors::chain_text(failed.error()), c.chain);
    }

    // Two BackendKeyData: one warning, the second key wins; a Notice is skipped.
    serve(FakeScript()
              .expect_untyped_message()
              .send(be::authentication_ok() + be::backend_key_data(1, 2) +
                    be::notice_response({{'S', "NOTICE"}, {'M', "x"}}) + be::backend_key_data(3, 4) +
                    be::parameter_status("server_version", "15.4") + be::parameter_status("server_version", "16") +
                    be::ready_for_query('T'))
              .hang());
    auto opened = attempt();
    ASSERT_TRUE(opened.has_value()) << errors::chain_text(opened.error());
    ASSERT_TRUE(opened->cancel_key.has_value());
    EXPECT_EQ(opened->cancel_key->process_id, 3);
    // Repeated messages are settled in opposite ways: of the keys 1 and 3 the last one stays, of
    // the versions 15.4 and 16 the first one does. The closing ReadyForQuery carries 'T' and not
    // 'I', and the attempt still succeeds.
    EXPECT_EQ(*opened->server_version, "15.4");
    EXPECT_EQ(log_.count_containing("BackendKeyData packet is being received more then once!"), 1u);
    EXPECT_TRUE(log_.contains("(user alice, db shop, pid 3, TLS disabled) established in"));
}

// In SCRAM the server proves in its final message that it knows the password too. Here it sends
// AuthenticationOk straight after the client's first message, so that proof never came; taking the
// Ok at face value would drop the server's half of the authentication.
TEST_F(Establish, ScramMustFinishBeforeAuthenticationOk) {
    serve(FakeScript()
              .expect_untyped_message()
              .send(be::authentication_sasl({"SCRAM-SHA-256"}))
              .expect_message('p')
              .send(be::authentication_ok() + be::ready_for_query())
              .close());
    auto failed = attempt();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(errors::chain_text(failed.error()),
              "Login error\nCaused by:\n  -> Authentication completed before the server proved its SCRAM signature");
}

// The refusal arrives after the MD5 answer has been sent, that is, in the middle of the login.
// is_refused_login must tell it from a broken connection, and only the start of the chain is
// compared, up to the severity and the SQLSTATE.
TEST_F(Establish, LoginErrorResponseIsARefusedLogin) {
    serve(FakeScript()
              .expect_untyped_message()
              .send(be::authentication_md5_password("salt"))
              .expect_message('p')
              .send(be::error_response("FATAL", "28P01", "password authentication failed"))
              .close());
    auto failed = attempt();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is_refused_login());
    EXPECT_TRUE(
        errors::chain_text(failed.error())
            .starts_with(
                "Login error\nCaused by:\n  -> Received an error response while waiting for an authentication message: [FATAL] [28P01]"));
}

TEST_F(Establish, AServerThatNeverAnswersRunsOutOfTime) {
    serve(FakeScript().expect_untyped_message().hang());
    const auto started = std::chrono::steady_clock::now();
    auto failed = attempt(plain(), 300ms);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), establish_error_variants::Kind::TimedOut);
    // The limit is 300 ms; the much wider bound of 5 s leaves room for a slow machine and still
    // catches an attempt that ignores its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A server that answers the SCRAM client-first-message with its nonce
// extended and the given iteration count, then reads until the client
// leaves: a static script cannot echo the client's random nonce.
class ScramCountServer {
public:
    // Port 0 lets the system choose a free port. The acceptor is already listening when the
    // constructor returns, so port() is valid at once and a client may connect before the spawned
    // coroutine reaches its accept.
    ScramCountServer(boost::asio::io_context& io, std::uint32_t iterations)
        : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        boost::asio::co_spawn(io, serve(iterations), boost::asio::detached);
    }
    ~ScramCountServer() { stop(); }
    // One test calls this before the destructor calls it again, so it has to bear a second run.
    // The overloads taking an error code are used because they do not throw, which matters inside
    // a destructor.
    void stop() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (peer_) peer_->close(ignored);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    bool answered() const { return answered_.load(); }

private:
    // A startup message has no type byte, so its head is the 4 length bytes alone; later messages
    // have 1 type byte in front, which makes 5. The length counts itself but not the type: a head
    // of 'p', 0, 0, 0, 54 is followed by a body of 54 - 4 = 50 bytes.
    boost::asio::awaitable<std::string> read_message(boost::asio::ip::tcp::socket& socket, bool typed) {
        std::string head(typed ? 5 : 4, '\0');
        co_await boost::asio::async_read(socket, boost::asio::buffer(head), boost::asio::use_awaitable);
        // char may be signed, so a length byte of 0x80 or more would turn negative and spoil the
        // combined number without this cast.
        const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(head[i]); };
        const std::size_t o = typed ? 1 : 0;
        const std::size_t length = (at(o) << 24 | at(o + 1) << 16 | at(o + 2) << 8 | at(o + 3)) - 4u;
        std::string body(length, '\0');
        co_await boost::asio::async_read(socket, boost::asio::buffer(body), boost::asio::use_awaitable);
        co_return body;
    }

    boost::asio::awaitable<void> serve(std::uint32_t iterations) {
        try {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            peer_.emplace(std::move(socket));
            (void)co_await read_message(*peer_, false);  // StartupMessage
            const std::string offer = be::authentication_sasl({"SCRAM-SHA-256"});
            co_await boost::asio::async_write(*peer_, boost::asio::buffer(offer), boost::asio::use_awaitable);
            const std::string initial = co_await read_message(*peer_, true);
            // The nonce is the last attribute of the client's first message, so all that follows
            // "r=" belongs to it: from "n,,n=,r=abc" the nonce is "abc", and a count of 10000001
            // makes the reply "r=abcSRV,s=QUJD,i=10000001". The client's own nonce must lead the
            // combined one, or the client would reject the reply for its nonce before the count
            // mattered.
            const std::size_t r = initial.find("r=");
            const std::string nonce = initial.substr(r + 2);
            const std::string next = be::authentication_sasl_continue("r=" + nonce +
                                                                      "SRV,s=QUJD,i=" + std::to_string(iterations));
            co_await boost::asio::async_write(*peer_, boost::asio::buffer(next), boost::asio::use_awaitable);
            // Set only once the reply with the count is written, so a test can tell an attempt
            // that ended during the key derivation from one that never got that far.
            answered_.store(true);
            std::array<char, 256> rest{};
            // The loop has no exit of its own: a read fails when the client leaves or when stop
            // closes the socket, and the exception ends the coroutine in the handler below.
            for (;;) co_await peer_->async_read_some(boost::asio::buffer(rest), boost::asio::use_awaitable);
        } catch (const boost::system::system_error&) {
        }
    }

    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::asio::ip::tcp::socket> peer_;
    // Atomic because the coroutine sets it on a runtime worker while the test's thread reads it.
    std::atomic<bool> answered_{false};
};

// A server asking for more than 10 million iterations is refused at once
// with a message saying so; none of the key derivation runs.
TEST_F(Establish, AHugeScramIterationCountIsRefused) {
    // The first count is the smallest one above the limit, the second the largest that 32 unsigned
    // bits can hold, so the check is tried at its edge and at the end of the range.
    for (const std::uint32_t count : {10'000'001u, 4'294'967'295u}) {
        ScramCountServer server(runtime_.io_context(), count);
        const auto address = *connection::IpSocketAddress::parse("127.0.0.1:" + std::to_string(server.port()));
        const auto started = std::chrono::steady_clock::now();
        auto failed = *runtime_.block_on(
            [&]() -> boost::asio::awaitable<errors::Result<EstablishedConnection, ServerEstablishError>> {
                cluster::UpDownReporter reporter(Address::tcp("db", 1), backends_.up_down_sender());
                const ConnectParams connect{address, "alice", {}, std::string("shop"), std::string("pw")};
                co_return co_await establish_backend("localhost", Address::tcp("db", 1), connect, reporter, plain(),
                                                     30s);
            });
        ASSERT_FALSE(failed.has_value()) << count;
        EXPECT_EQ(errors::chain_text(failed.error()),
                  "Login error\nCaused by:\n  -> SASL SCRAM processing error\n  -> SCRAM handshake terminated with an "
                  "error\n  -> The server asks for " +
                      std::to_string(count) + " iterations, more than the limit of 10000000");
        // The attempt itself may take 30 s, so an end within 2 s comes from the refusal and not
        // from the deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << count;
    }
}

// A count within the limit that takes longer than the attempt limit to
// derive: the derivation runs off the workers, so the attempt still ends at
// its deadline and the worker keeps running other tasks meanwhile.
TEST_F(Establish, AKeyDerivationEndsWithItsAttempt) {
    // One worker is shared by the scripted server, the ticker and the attempt. A derivation
    // running on it would hold up the ticker as well as the timer of the attempt, and both would
    // show below.
    runtime::Runtime single(1);
    // The largest count still accepted: it passes the refusal tested above and gives the longest
    // derivation a server can ask for.
    ScramCountServer server(single.io_context(), scram_sha_256::max_server_iterations);
    const auto address = *connection::IpSocketAddress::parse("127.0.0.1:" + std::to_string(server.port()));
    std::atomic<int> ticks{0};
    std::atomic<bool> done{false};
    auto ticker = runtime::spawn(single, [&]() -> boost::asio::awaitable<void> {
        while (!done.load()) {
            co_await runtime::sleep(10ms);
            ticks.fetch_add(1);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    auto failed = *single.block_on(
        [&]() -> boost::asio::awaitable<errors::Result<EstablishedConnection, ServerEstablishError>> {
            cluster::UpDownReporter reporter(Address::tcp("db", 1), backends_.up_down_sender());
            const ConnectParams connect{address, "alice", {}, std::string("shop"), std::string("pw")};
            const auto tls = plain();
            co_return co_await establish_backend("localhost", Address::tcp("db", 1), connect, reporter, tls, 300ms);
        });
    // Taken before the ticker is joined, so waiting for its last sleep does not count towards the
    // attempt.
    const auto took = std::chrono::steady_clock::now() - started;
    // Must come before the join: the ticker looks at this flag after each sleep of 10 ms and would
    // otherwise never return. In the 300 ms of the attempt it can reach about 30 ticks, so the
    // check for more than 10 leaves room for a slow machine.
    done.store(true);
    (void)ticker.blocking_join();
    EXPECT_TRUE(server.answered());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), establish_error_variants::Kind::TimedOut);
    EXPECT_LT(took, 2s);
    // The worker ran the ticker during the derivation: tens of ticks, not one.
    EXPECT_GT(ticks.load(), 10);
    // The sockets are closed while the runtime still runs, so the server's coroutine can wake with
    // an error and finish before the shutdown.
    server.stop();
    single.shutdown(5s);
}

// A shutdown aborts every task, an attempt in its TLS handshake too: that is
// no TLS failure, so no error line and no retry in plain text.
TEST_F(Establish, AnAbortDuringTheTlsHandshakeEndsQuietly) {
    // The ClientHello's record header is read, then nothing is answered.
    serve(FakeScript().expect(fe::ssl_request()).send(be::ssl_accepted()).expect_bytes(5).hang());
    auto running = runtime::spawn(runtime_, [&]() -> boost::asio::awaitable<void> {
        cluster::UpDownReporter reporter(Address::tcp("db", 1), backends_.up_down_sender());
        const auto connect = params();
        const auto tls = tls_preferred();
        (void)co_await establish_backend("localhost", Address::tcp("db", 1), connect, reporter, tls, 60s);
    });
    // An SSLRequest has 8 bytes and a TLS record header 5, so 13 received bytes mean that the
    // handshake has begun and the abort will hit it midway. Polling stops after 400 * 25 ms = 10
    // s, well inside the 60 s of the attempt, so the deadline cannot end it instead.
    for (int i = 0; i < 400 && fake_->received(0).size() < 13; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(fake_->received(0).size(), 13u);
    running.abort();
    (void)running.blocking_join();
    EXPECT_TRUE(log_.contains("TLS handshake with 127.0.0.1:")) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(log_.count_containing("ERROR"), 0u) << ::testing::PrintToString(log_.lines());
    EXPECT_FALSE(log_.contains("Falling back to a non-TLS"));
    // A retry in plain text would have to open a second connection, so a count of one rules it out
    // independently of the log text.
    EXPECT_EQ(fake_->accepted(), 1u);
}

// A backend connected to the scripted server, for the reset and the heart beat.
class ScriptedBackend : public Establish {
protected:
    // The fixture fills every field, but its socket belongs to the fixture's own io_context, which
    // nothing here runs; the stream is therefore replaced by one connected on the runtime. No
    // startup message is sent, and the cancel key stays empty unless a test sets it.
    Backend connect_backend() {
        auto stream = runtime_.block_on([&]() -> boost::asio::awaitable<connection::ConnectionStream> {
            auto connected = co_await connection::connect(params().address);
            co_return std::move(connected->stream);
        });
        Backend backend = backends_.make();
        backend.stream = std::move(*stream);
        return backend;
    }

    bool reset(Backend& backend, std::uint64_t owed) {
        return *runtime_.block_on(
            [&]() -> boost::asio::awaitable<bool> { co_return co_await reset_backend(backend, owed); });
    }
};

TEST_F(ScriptedBackend, ResetReadsTheRepliesStillOwed) {
    // The abandoned replies end with status 'T' and the ROLLBACK's own with 'I'. Both are sent in
    // one go, so only the count of owed ReadyForQuery messages tells the reset where the first set
    // ends: with 1 it skips up to 'T' and then judges 'I', with 0 it takes the leftovers for the
    // answer to its ROLLBACK.
    const std::string abandoned = be::row_description({"x"}) + be::data_row({std::string("1")}) +
                                  be::command_complete("SELECT 1") + be::ready_for_query('T');
    const std::string rollback = be::command_complete("ROLLBACK") + be::ready_for_query('I');
    const std::string discard = fe::query("DISCARD ALL");
    const std::string discarded = be::command_complete("DISCARD ALL") + be::ready_for_query('I');
    // Owed one ReadyForQuery: the leftovers are read, then the ROLLBACK's own
    // replies; DISCARD ALL follows and drops the session's state.
    serve(FakeScript().expect(fe::query("ROLLBACK")).send(abandoned + rollback).expect(discard).send(discarded).hang());
    Backend backend = connect_backend();
    // DISCARD ALL brings back the defaults of what clients had set on it.
    backend.settings = {{"search_path", "s1"}};
    backend.settings_unknown = true;
    EXPECT_TRUE(reset(backend, 1));
    // What is remembered about the session has to match the session itself: after DISCARD ALL the
    // search_path is no longer "s1", and nothing about the settings is unknown any more.
    EXPECT_TRUE(backend.settings.empty());
    EXPECT_FALSE(backend.settings_unknown);

    // Without knowing what is owed, leftovers fail the reset: the backend is closed.
    serve(FakeScript().expect(fe::query("ROLLBACK")).send(abandoned + rollback).hang());
    Backend unaware = connect_backend();
    EXPECT_FALSE(reset(unaware, 0));

    // An ErrorResponse to the ROLLBACK does not fail it; ReadyForQuery 'T' does.
    serve(FakeScript()
              .expect(fe::query("ROLLBACK"))
              .send(be::error_response("WARNING", "25P01", "no transaction") + rollback)
              .expect(discard)
              .send(discarded)
              .hang());
    Backend warned = connect_backend();
    EXPECT_TRUE(reset(warned, 0));
    serve(FakeScript()
              .expect(fe::query("ROLLBACK"))
              .send(be::command_complete("ROLLBACK") + be::ready_for_query('T'))
              .hang());
    Backend still_open = connect_backend();
    // Status 'T' means the transaction is still open although a CommandComplete came, so the ready
    // status decides and not the command tag. The script expects no DISCARD ALL here, as the reset
    // ends before it.
    EXPECT_FALSE(reset(still_open, 0));
    EXPECT_TRUE(log_.contains("Received unexpected ready status Transaction from"));

    // A DISCARD ALL that fails (it leaves no CommandComplete) closes the backend.
    serve(FakeScript()
              .expect(fe::query("ROLLBACK"))
              .send(rollback)
              .expect(discard)
              .send(be::error_response("ERROR", "25001", "DISCARD ALL cannot run inside a transaction block") +
                    be::ready_for_query('I'))
              .hang());
    Backend refused = connect_backend();
    EXPECT_FALSE(reset(refused, 0));
}

TEST_F(ScriptedBackend, HeartBeatCheckAnswers) {
    struct Case {
        std::string replies;
        std::string chain;  // empty: alive
    };
    // Any answer other than a single "t" counts as a failure, even though the server plainly
    // replied. NULL is reported without quotes, which keeps it apart from a text value such as
    // "f".
    const std::vector<Case> cases = {
        {be::row_description({"bool"}, 16) + be::data_row({std::string("t")}) + be::command_complete("SELECT 1") +
             be::ready_for_query(),
         ""},
        {be::row_description({"bool"}, 16) + be::data_row({std::string("f")}) + be::command_complete("SELECT 1") +
             be::ready_for_query(),
         "Invalid response received to query SELECT true: \"f\""},
        {be::row_description({"bool"}, 16) + be::data_row({std::nullopt}) + be::command_complete("SELECT 1") +
             be::ready_for_query(),
         "Invalid response received to query SELECT true: NULL"},
    };
    for (const auto& c : cases) {
        serve(FakeScript().expect(fe::query("SELECT true")).send(c.replies).hang());
        Backend backend = connect_backend();
        auto checked = *runtime_.block_on([&]() -> boost::asio::awaitable<errors::Result<void, HeartBeatError>> {
            co_return co_await check_backend(backend, 5s);
        });
        if (c.chain.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(checked.has_value()) << errors::chain_text(checked.error());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(errors::chain_text(checked.error()), c.chain);
        }
    }
    // A server that never answers fails the check within its limit.
    serve(FakeScript().expect(fe::query("SELECT true")).hang());
    Backend hung = connect_backend();
    auto checked = *runtime_.block_on([&]() -> boost::asio::awaitable<errors::Result<void, HeartBeatError>> {
        co_return co_await check_backend(hung, 200ms);
    });
    EXPECT_FALSE(checked.has_value());
}

// A reset gets 10 s in all: a server that takes the ROLLBACK and never
// answers does not keep the reset task and its connection for ever.
TEST_F(ScriptedBackend, AResetThatGetsNoAnswerEndsWithinItsBound) {
    serve(FakeScript().expect(fe::query("ROLLBACK")).hang());
    Backend backend = connect_backend();
    const auto started = std::chrono::steady_clock::now();
    auto reset = *runtime_.block_on([&]() -> boost::asio::awaitable<std::optional<bool>> {
        // The outer limit is 5 s longer than the reset's own and serves only as a guard. An empty
        // optional means the guard had to step in, while false means the reset gave up by itself,
        // which is the outcome wanted.
        auto bounded = co_await runtime::timeout(reset_time_limit + 5s, reset_backend(backend, 0));
        co_return bounded ? std::optional<bool>(*bounded) : std::nullopt;
    });
    ASSERT_TRUE(reset.has_value()) << "the reset still ran after " << (reset_time_limit + 5s).count() << " s";
    EXPECT_FALSE(*reset);
    // The lower bound shows that the reset really waited for an answer instead of failing early
    // for another reason; the second taken off allows for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - started, reset_time_limit - 1s);
    EXPECT_TRUE(log_.contains("did not complete within 10s"));
}

// The heart beat bounds each check: an idle backend whose server takes
// "SELECT true" and never answers is closed and its server reported down
// (after the check's floor of 10 s), instead of holding the heart beat.
TEST_F(ScriptedBackend, TheHeartBeatClosesABackendThatNeverAnswers) {
    serve(FakeScript().expect(fe::query("SELECT true")).hang());
    Backend backend = connect_backend();
    // An hour without use is far beyond the interval of 100 ms given to the state below, so the
    // backend is due for a check straight away.
    backend.last_use = Clock::now() - 1h;
    auto state = *runtime_.block_on([&]() -> boost::asio::awaitable<SharedState> {
        auto made = new_server_state(0, 100ms);
        add_idle_backend(made, std::make_unique<Backend>(std::move(backend)));
        co_return made;
    });
    // The log line, the number of running checks and the server count need not change at the same
    // moment, so the wait goes on until all three hold together.
    const auto closed = [&] {
        return log_.contains("is not alive anymore") && state->checking.load() == 0 && server_counts(*state) == 0;
    };
    // 300 * 50 ms = 15 s, which has to stay above the 10 s a check is given at least.
    for (int i = 0; i < 300 && !closed(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(closed()) << ::testing::PrintToString(log_.lines());
    EXPECT_TRUE(log_.contains("No answer to query SELECT true in time"));
    auto report = backends_.up_down_reports().try_recv();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->state, cluster::UpDownState::Down);
    state->stopped.store(true);
}

// A backend given back while its request may still run, with no count of
// the replies still to come, cannot be reset safely (its ROLLBACK's answer
// could not be told from the abandoned replies): it is closed at once, no
// cancel sent and nothing written to it, and it never reaches the pool.
TEST_F(ScriptedBackend, ABackendOwingUnknownRepliesIsClosedNotReset) {
    // The second connection would be the cancel request's.
    fake_.emplace(testkit::require(
        FakePostgres::start(runtime_.io_context().get_executor(),
                            {FakeScript().expect_eof(), FakeScript().expect(fe::cancel_request(42, 7)).close()})));
    // The backend gets the scripted server's real address and, below, a key. A cancel request
    // could thus be sent and would reach the second script, so its absence is a decision and not
    // the result of missing data.
    const auto address = Address(
        TcpFixed{*connection::IpSocketAddress::parse("127.0.0.1:" + std::to_string(fake_->port()))});
    Backend backend = connect_backend();
    backend.address = address;
    backend.cancel_key = protocol::CancelKey{42, 7};
    auto [put_tx, put_rx] = runtime::mpsc::unbounded<pool::PutBackend>();
    auto record = runtime_.block_on([&]() -> boost::asio::awaitable<std::shared_ptr<pool::PoolServer>> {
        config::ServerConfig cfg;
        cfg.global.cluster = address;
        config::ServerConnectionCfg entry;
        entry.username = "alice";
        cfg.connections.push_back(entry);
        auto settings = pool::new_server_settings(cfg.global, cfg.connections[0], plain(), back_off::BackOffConfig{});
        co_return std::make_shared<pool::PoolServer>(
            pool::new_pool_server(address, std::nullopt, settings, std::nullopt, put_tx, backends_.up_down_sender()));
    });
    ASSERT_TRUE(record.has_value());
    runtime_.block_on([&]() -> boost::asio::awaitable<int> {
        return_backend(**record, pool::PutBackend(std::make_unique<Backend>(std::move(backend)), true, true, 0));
        co_return 0;
    });
    // Exactly one script may finish: the first, which ends when the connection closes. The second
    // waits for a connection that must not come, so waiting for both would always run into the
    // limit of 200 * 25 ms = 5 s.
    const auto finished = [&] { return fake_->finished() == 1; };
    for (int i = 0; i < 200 && !finished(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(finished());
    EXPECT_TRUE(fake_->failures().empty()) << ::testing::PrintToString(fake_->failures());
    EXPECT_EQ(fake_->received(0), "");
    EXPECT_EQ(fake_->accepted(), 1u);  // no cancel connection
    EXPECT_TRUE(log_.contains("since the replies it still owes are unknown"));
    EXPECT_FALSE(put_rx.try_recv().has_value());
    runtime_.block_on([&]() -> boost::asio::awaitable<int> {
        // This resets the shared pointer inside the optional, not the optional itself, so the
        // test's reference to the record is dropped on the runtime where it was made.
        record->reset();
        co_return 0;
    });
}

// The message is 16 bytes in big-endian order: its length 0x10, the request code made of 1234 and
// 5678 as two 16-bit halves, then the process id and the secret as 32-bit numbers. The key uses
// the same two values, 0x04D2 and 0x162E, so they appear packed in the code and widened in the
// key.
TEST(CancelRequest, Bytes) {
    const auto bytes = cancel_request_bytes(protocol::CancelKey{1234, 5678});
    const std::array<std::uint8_t, 16> expected{0x00, 0x00, 0x00, 0x10, 0x04, 0xD2, 0x16, 0x2E,
                                                0x00, 0x00, 0x04, 0xD2, 0x00, 0x00, 0x16, 0x2E};
    EXPECT_EQ(bytes, expected);
}

// The fixture leaves the cancel key empty, and without one no request can be built: the call logs
// the reason and returns false instead of throwing.
TEST_F(ScriptedBackend, CancelWithoutKeyOrServer) {
    serve(FakeScript().close());
    Backend backend = connect_backend();
    auto cancelled = *runtime_.block_on(
        [&]() -> boost::asio::awaitable<bool> { co_return co_await cancel_with_timeout(backend, 1s, false); });
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(log_.contains("Unable to cancel a request: No cancellation token for Backend #"));
}

}  // namespace
}  // namespace servers_pool::server
