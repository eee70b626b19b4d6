// Byte-script tests of the relay loops: a real loopback client connection,
// scripted fake servers as backends, and a stand-in pool actor that opens
// one backend per request.
#include "relay/relay.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "servers_pool/pool/backend_request.hpp"
#include "stats/stats.hpp"
#include "testkit/bytes.hpp"
#include "testkit/fake_postgres.hpp"
#include "testkit/pg_messages.hpp"
#include "testkit/require.hpp"
#include "msg_relay/query_hash.hpp"

namespace {

namespace asio = boost::asio;
namespace pool = servers_pool::pool;
namespace server = servers_pool::server;
using tcp = asio::ip::tcp;
using testkit::FakeScript;
namespace be = testkit::backend;
namespace fe = testkit::frontend;

const std::string parse_complete = be::message('1', "");
const std::string bind_complete = be::message('2', "");

// The body is an empty statement name, the SQL text with its ending zero, and a two-byte zero
// count of parameter types. The lengths are passed to std::string because a plain C string would
// stop at its first zero byte.
std::string parse(std::string_view sql) {
    return fe::message('P', std::string("\0", 1) + std::string(sql) + std::string("\0\0\0", 3));
}
std::string bind() { return fe::message('B', std::string("\0\0\0\0\0\0\0", 7)); }
// One zero byte names the unnamed portal and the other four are the row limit, where zero means no
// limit.
std::string execute() { return fe::message('E', std::string("\0\0\0\0\0", 5)); }
// Flush makes the server send what it has so far, but unlike Sync it brings no ReadyForQuery.
std::string flush() { return fe::message('H', ""); }
std::string sync() { return fe::message('S', ""); }
// The status ends up in the closing ReadyForQuery: 'I' is idle, 'T' is inside a transaction. A
// script that answers between BEGIN and COMMIT has to pass 'T', since the relay decides from it
// whether the backend may be let go.
std::string select_reply(std::string_view value, char status = 'I') {
    return be::row_description({"v"}) + be::data_row({std::string(value)}) + be::command_complete("SELECT 1") +
           be::ready_for_query(status);
}

// What the client does: send bytes, read exactly these bytes, or end its
// side of the connection.
struct ClientStep {
    // True to write the bytes, false to read exactly that many and compare them. It has no effect
    // when hang_up is set, as run_client looks at hang_up first.
    bool send;
    std::string bytes;
    bool hang_up = false;
};
ClientStep send(std::string bytes) { return {true, std::move(bytes)}; }
ClientStep expect(std::string bytes) { return {false, std::move(bytes)}; }
ClientStep hang_up() { return {true, "", true}; }

// The constructor takes just the name, so cases() fills in the fields that differ from the
// defaults. Most defaults are still compared: an unset tail, outcome, requests or put_backs claims
// that there was none. An empty backend_received or a negative up_reports skips the check instead.
struct Case {
    explicit Case(const char* case_name) : name(case_name) {}

    // Becomes the test's name through the generator at the end, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    // Besides setting up the relay, this picks the role of the backends handed out: replicas for
    // LoadBalancer, the master otherwise.
    relay::RelayMode mode = relay::RelayMode::Smart;
    std::vector<ClientStep> client;
    // One script per backend the pool opens, in order.
    std::vector<FakeScript> servers;
    // What the client receives after its last step (until the relay ends).
    std::string tail;
    // "" when the relay ends with Terminate, else the error chain.
    std::string outcome;
    // The request kinds, "ro", "rw" or "hash".
    std::vector<std::string> requests;
    // Lines the log must hold.
    std::vector<std::string> logs;
    // What each backend received, in order.
    std::vector<std::string> backend_received;
    // Up reports the pool got (-1: not checked).
    int up_reports = -1;
    // Compared in each case, unlike up_reports, so a case that loses a backend in use must set it
    // to 1.
    int down_reports = 0;
    // How long the relay may wait for a backend. The default lies well below the 20 seconds that
    // run_case gives the whole relay, so a wait that runs out still ends as an error of the relay.
    std::chrono::milliseconds wait_limit{5000};
    // A CancelRequest for the session this long after the start.
    std::optional<std::chrono::milliseconds> cancel_after;
    // How each backend came back to the pool, in order (see put_back_text).
    std::vector<std::string> put_backs;
    // How long the stand-in pool waits before it hands a backend out.
    std::chrono::milliseconds hand_out_after{0};
};

// "clean": straight back to the idle queue; "reset": ROLLBACK and DISCARD
// ALL first; "cancel, reset after N": a request still runs and N
// ReadyForQuery replies are owed; "close".
std::string put_back_text(const pool::PutBackend& put) {
    // The order matters: close wins over the other flags, and a running request is named before a
    // plain reset. A put-back with both request_running and needs_reset therefore reads "cancel,
    // reset after 1", not "reset".
    if (put.close) return "close";
    if (put.request_running) return "cancel, reset after " + std::to_string(put.owed_ready_for_query);
    return put.needs_reset ? "reset" : "clean";
}

std::string kind_name(pool::BackendRequestKind kind) {
    switch (kind.kind()) {
        case pool::BackendRequestKind::Kind::ReadOnly: return "ro";
        case pool::BackendRequestKind::Kind::ReadWrite: return "rw";
        // Leaves the switch for the final return. With no default label, the compiler can warn
        // when a new kind is added and not handled here.
        case pool::BackendRequestKind::Kind::QueryHash: break;
    }
    return "hash";
}

// What one run observed, filled by the pool task, the client task and run_case, and compared by
// the test afterwards. The tasks hold it by reference, so it has to outlive them; the test
// declares it before it calls run_case.
struct World {
    std::vector<std::string> requests;
    std::vector<std::string> put_backs;
    std::vector<std::uint64_t> not_read_only;
    // Only what came after the client's last step; bytes matched by an expect step are not in
    // here.
    std::string received;
    // Must stay empty for a case to pass. The client stops at its first failure, so later steps do
    // not add follow-on errors.
    std::vector<std::string> client_failures;
    // Requests that got no backend. Keeping them keeps their reply senders alive, so the relay
    // goes on waiting until its time limit or a cancel, and does not see the reply channel vanish.
    std::vector<pool::BackendRequest> held;
    // One entry per accepted connection, in the order of Case::servers. A backend that was opened
    // but never written to still gives an empty string.
    std::vector<std::string> backend_received;
    int up_reports = 0;
    int down_reports = 0;
};

// Stands in for the pool: it takes one request at a time, opens a fresh connection to the fake
// server and sends it back through the request's reply. Backends are not reused, so a case needs
// one script per request. Backends given back go to another channel, which run_case drains at the
// end.
asio::awaitable<void> run_pool(pool::RequestReceiver requests, std::uint16_t port, World& world, pool::BackendRole role,
                               stats::StatsSender stats_sender, servers_pool::cluster::UpDownSender up_down,
                               std::chrono::milliseconds hand_out_after) {
    for (;;) {
        auto request = co_await requests.recv();
        // No request means that the channel is closed and no more can come.
        if (!request) {
            co_return;
        }
        // Recorded before the connection is tried, so a request that never gets a backend counts
        // too: the timeout case expects "rw" with no server at all.
        world.requests.push_back(kind_name(request->kind));
        tcp::socket socket(co_await asio::this_coro::executor);
        // as_tuple turns a failed connection into a value instead of an exception. Failure is a
        // normal outcome here, as some cases have no script for the request.
        auto [code] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                    asio::as_tuple(asio::use_awaitable));
        if (code) {
            // No server left in the script: the request waits for ever.
            world.held.push_back(std::move(*request));
            continue;
        }
        // One reading serves the three times below. The deadlines lie an hour ahead, far beyond
        // the limits in run_case, so a backend does not expire during a case.
        const auto now = server::Clock::now();
        const server::Address address = server::Address::tcp("db", port);
        server::Backend backend{
            .id = server::next_backend_id(),
            .server_id = 0,
            .address = address,
            .connection_address = *connection::IpSocketAddress::parse(fmt::format("127.0.0.1:{}", port)),
            .stream = connection::ConnectionStream(std::move(socket)),
            .cancel_key = protocol::CancelKey{42, 7},
            .user = server::make_shared_text("alice"),
            .database = server::make_shared_text("shop"),
            .server_version = server::make_shared_text("15.4"),
            .registration = stats::BackendRegistration(0, stats_sender),
            .up_down = servers_pool::cluster::UpDownReporter(address, up_down),
            .lifetime_deadline = now + std::chrono::hours(1),
            .last_use = now,
            .idle_expiration = now + std::chrono::hours(1),
        };
        // No home server: the backend goes back through the stand-in actor.
        pool::ObtainedBackend obtained{std::make_unique<server::Backend>(std::move(backend)), role,
                                       role == pool::BackendRole::Replica, nullptr};
        // The pause comes after the connection is open and before the relay gets it. What the
        // server sends in that time, or its closing, is thus already waiting on the backend, as
        // with one that sat idle in a pool.
        if (hand_out_after.count() > 0) {
            co_await runtime::sleep(hand_out_after);
        }
        (void)request->reply.send(pool::BackendReply(std::move(obtained)));
    }
}

// Plays the steps in order and returns at the first failure, which it leaves in the world. The
// socket, steps and world are references that must live until the task ends; run_case joins it
// before they go.
asio::awaitable<void> run_client(tcp::socket& socket, const std::vector<ClientStep>& steps, World& world) {
    for (const ClientStep& step : steps) {
        // Only the sending side is shut down. The relay sees the end of the client's stream, while
        // run_case can still read from this socket what the relay sends afterwards.
        if (step.hang_up) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            continue;
        }
        if (step.send) {
            auto [code, n] = co_await asio::async_write(socket, asio::buffer(step.bytes),
                                                        asio::as_tuple(asio::use_awaitable));
            if (code) {
                world.client_failures.push_back("write: " + code.message());
                co_return;
            }
            continue;
        }
        // The buffer has exactly the expected size, so the read ends when that many bytes came or
        // the connection failed. Surplus bytes stay in the socket for the next expect step or for
        // the tail.
        std::string got(step.bytes.size(), '\0');
        auto [code, n] = co_await asio::async_read(socket, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        // After a failed read only the first n bytes are real. Cutting the string there makes it
        // shorter than expected, so the comparison catches the error without a look at the code,
        // and the message shows just what arrived.
        got.resize(n);
        if (got != step.bytes) {
            world.client_failures.push_back("expected " + testkit::escaped(step.bytes) + " got " +
                                            testkit::escaped(got));
            co_return;
        }
    }
}

// Runs the case: the relay until it ends, then what the client still gets.
std::string run_case(const Case& c, World& world, logging::LogCapture& log) {
    // Each case gets its own runtime, so tasks and timers are not shared between cases.
    runtime::Runtime rt(1);
    auto result = rt.block_on([&]() -> asio::awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        // Comes first because the pool task needs the port. A failure to start is returned as the
        // outcome, so the test's first comparison shows the reason.
        auto fake = testkit::FakePostgres::start(executor, c.servers);
        if (!fake) {
            co_return "fake server: " + fake.error().message();
        }
        // Port 0 lets the system choose a free port, read back by local_endpoint. The connect can
        // finish before async_accept is called, since a listening socket queues the connection.
        tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client_end(executor);
        co_await client_end.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket relay_end = co_await acceptor.async_accept(asio::use_awaitable);
        connection::ConnectionStream client_stream(std::move(relay_end));

        // Nobody reads this channel while the relay runs. Being unbounded, it holds the put-backs
        // until they are drained below.
        auto [put_tx, put_rx] = runtime::mpsc::unbounded<pool::PutBackend>();
        auto [req_tx, req_rx] = runtime::mpsc::bounded<pool::BackendRequest>(10);
        auto [nro_tx, nro_rx] = runtime::mpsc::unbounded<std::uint64_t>();
        // Carries the server version and starts as null, as no backend has been seen yet.
        auto [ver_tx, ver_rx] = runtime::watch::channel<server::SharedText>(nullptr);
        auto [stats_tx, stats_rx] = runtime::mpsc::unbounded<stats::StatsMessage>();
        auto [up_tx, up_rx] = runtime::mpsc::unbounded<servers_pool::cluster::UpDownReport>();
        const pool::BackendRole role = c.mode == relay::RelayMode::LoadBalancer ? pool::BackendRole::Replica
                                                                                : pool::BackendRole::Master;
        // Both tasks are started before the relay, which needs them to make progress: one answers
        // its requests, the other feeds and reads its client.
        auto pool_task = runtime::spawn(
            run_pool(std::move(req_rx), fake->port(), world, role, stats_tx, up_tx, c.hand_out_after));
        auto client_task = runtime::spawn(run_client(client_end, c.client, world));

        // The oversized statement in cases() carries 20000 characters against the 8192 here.
        // Whoever raises this number has to look at that case too.
        auto arena = testkit::require(async_fixed_arena::Arena::create(8192, 4));
        auto [cancel_tx, cancel_rx] = relay::cancel_channel();
        // Stays empty unless the case asks for a cancel. The task gets its own copy of the sender,
        // so cancel_tx remains open here and the relay does not see the cancel channel close in
        // the other cases.
        runtime::JoinHandle<void> canceller;
        if (c.cancel_after) {
            canceller = runtime::spawn(
                [sender = cancel_tx, after = *c.cancel_after]() mutable -> asio::awaitable<void> {
                    co_await runtime::sleep(after);
                    (void)co_await sender.send(std::monostate{});
                });
        }
        // The relay gets a pointer to client_stream, not the stream itself, so client_stream must
        // outlive the relay. run_case also closes it later through its own variable.
        relay::RelayArgs args{
            .client = &client_stream,
            .client_description = "client alice (db = shop) from test",
            .user = server::make_shared_text("alice"),
            .database = server::make_shared_text("shop"),
            .pool = pool::PoolHandle(put_tx, req_tx, nro_tx, ver_rx),
            .arena = arena,
            .mode = c.mode,
            .client_wait_limit = c.wait_limit,
            .cancel = std::move(cancel_rx),
            .session_task = runtime::AbortHandle(),
        };
        relay::Relay relay = relay::new_relay(std::move(args));
        // The result has two layers: the outer one is empty when the 20 seconds ran out, the inner
        // one holds the relay's own success or error.
        auto ended = co_await runtime::timeout(std::chrono::seconds(20), relay::run_relay(relay));
        // A client still waiting for its replies is given the end of the
        // connection, so that a hang fails here and not by the suite's limit.
        if (!co_await runtime::timeout(std::chrono::seconds(5), client_task.join())) {
            // Recorded before the stream is closed. The close ends the client's pending read,
            // which may add a second failure, and lets the join below return.
            world.client_failures.push_back("the client was still waiting");
            client_stream.close();
            co_await client_task.join();
        }
        // Whatever the client has not read yet, up to the end of the connection.
        client_stream.close();
        // The loop ends only when a read fails, so it relies on the close just above: with the
        // stream open it would wait for ever. Bytes are appended before the code is checked, so
        // none that come with the last result are lost.
        std::string tail;
        for (;;) {
            char chunk[4096];
            auto [code, n] = co_await client_end.async_read_some(asio::buffer(chunk),
                                                                 asio::as_tuple(asio::use_awaitable));
            tail.append(chunk, n);
            if (code) break;
        }
        world.received = tail;
        { relay::Relay dropped = std::move(relay); }
        // try_recv takes what is queued and does not wait. The relay object was destroyed just
        // above, so a backend it gave back on the way out is already in the channel; draining
        // earlier could miss it.
        while (auto put = put_rx.try_recv()) {
            world.put_backs.push_back(put_back_text(*put));
        }
        while (auto hash = nro_rx.try_recv()) {
            world.not_read_only.push_back(*hash);
        }
        while (auto report = up_rx.try_recv()) {
            (report->state == servers_pool::cluster::UpDownState::Up ? world.up_reports : world.down_reports) += 1;
        }
        // The pool task would not end by itself, because req_tx is still alive in this scope and
        // keeps its channel open.
        pool_task.abort();
        // Copied before the server is stopped, one string for each connection it accepted.
        for (std::size_t i = 0; i < fake->accepted(); ++i) {
            world.backend_received.push_back(fake->received(i));
        }
        fake->stop();
        // The hang is tested first, because the inner result exists only if the relay ended. An
        // empty string stands for a plain end, and an error is flattened into its chain of causes.
        if (!ended) {
            co_return std::string("relay did not end");
        }
        if (!*ended) {
            co_return errors::chain_text(ended->error());
        }
        co_return std::string();
    });
    (void)log;
    // If the block itself failed, its message becomes the outcome and so shows up in the
    // comparison.
    return result ? *result : result.error().message();
}

class RelayScript : public testing::TestWithParam<Case> {};

TEST_P(RelayScript, RunsAsScripted) {
    const Case& c = GetParam();
    // Must be in place before the relay starts, since the expected lines are looked up in it after
    // the run.
    logging::LogCapture log(logging::Level::Debug);
    World world;
    const std::string outcome = run_case(c, world, log);
    EXPECT_EQ(outcome, c.outcome);
    // Compared with an empty vector, not tested for emptiness, so that a failing case prints what
    // the client recorded.
    EXPECT_EQ(world.client_failures, std::vector<std::string>{});
    EXPECT_EQ(testkit::escaped(world.received, 4096), testkit::escaped(c.tail, 4096));
    EXPECT_EQ(world.requests, c.requests);
    // An empty list means that the case does not check this. Both sides are escaped so that a
    // mismatch in binary messages can be read.
    if (!c.backend_received.empty()) {
        std::vector<std::string> got, wanted;
        for (const auto& bytes : world.backend_received) got.push_back(testkit::escaped(bytes, 4096));
        for (const auto& bytes : c.backend_received) wanted.push_back(testkit::escaped(bytes, 4096));
        EXPECT_EQ(got, wanted);
    }
    if (c.up_reports >= 0) {
        EXPECT_EQ(world.up_reports, c.up_reports);
    }
    EXPECT_EQ(world.down_reports, c.down_reports);
    EXPECT_EQ(world.put_backs, c.put_backs);
    for (const std::string& line : c.logs) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

const std::string q1 = fe::query("SELECT 1");
const std::string r1 = select_reply("1");
// An error as the server writes it, with severity in both the S and V fields. The error named lost
// has no V field; tails are compared byte for byte, so the two must stay distinct.
std::string fatal(std::string_view code, std::string_view message) {
    return be::error_response({{'S', "FATAL"}, {'V', "FATAL"}, {'C', std::string(code)}, {'M', std::string(message)}});
}
// This comes from the relay, not from a script: the tails below expect it where no fake server
// sends it.
const std::string lost = be::error_response(
    {{'S', "FATAL"}, {'C', "08006"}, {'M', "Lost the connection to the database server"}});
// A CopyInResponse: one byte for the text format and a two-byte count of zero columns.
const std::string copy_in = be::message('G', std::string("\0\0\0", 3));
// The outcome when the backend's connection ends between two messages, as the relay looks for the
// next header. A connection cut inside a row gives a different chain, which that case spells out.
const std::string header_eof_chain =
    "Unable to prepare a server message to transfer\nCaused by:\n  -> Unable to fetch a message header\n"
    "  -> Reading error (length = 1)\n  -> early eof";

// Each case sits in its own block, so names such as begun or done can be used again with other
// contents.
std::vector<Case> cases() {
    std::vector<Case> all;
    {
        // The plain exchange. The reply ends with status 'I', so the backend goes back without a
        // reset.
        Case c{"simple_query"};
        c.put_backs = {"clean"};
        c.client = {send(q1), expect(r1), send(fe::terminate())};
        c.servers = {FakeScript().expect(q1).send(r1).hang()};
        c.requests = {"rw"};
        // Only the query: the client's Terminate ends the relay and is not passed on, as the
        // backend is to live on in the pool.
        c.backend_received = {q1};
        c.up_reports = 1;
        c.logs = {"keeping session: false", "Discarding message (body len = 0)"};
        all.push_back(c);
    }
    {
        // Three queries in one write bring three ReadyForQuery replies, each with status 'I'. The
        // backend may go back only after the third: one request and one put-back show that it was
        // not released after the first.
        Case c{"three_pipelined_queries_one_exchange"};
        c.put_backs = {"clean"};
        const std::string q2 = fe::query("SELECT 2"), q3 = fe::query("SELECT 3");
        const std::string replies = r1 + select_reply("2") + select_reply("3");
        c.client = {send(q1 + q2 + q3), expect(replies), send(fe::terminate())};
        c.servers = {FakeScript().expect(q1 + q2 + q3).send(replies).hang()};
        c.requests = {"rw"};
        c.backend_received = {q1 + q2 + q3};
        c.up_reports = 1;
        all.push_back(c);
    }
    {
        Case c{"transaction_keeps_its_backend"};
        c.put_backs = {"clean"};
        const std::string begin = fe::query("BEGIN"), commit = fe::query("COMMIT");
        const std::string begun = be::command_complete("BEGIN") + be::ready_for_query('T');
        const std::string committed = be::command_complete("COMMIT") + be::ready_for_query('I');
        // Status 'T' after BEGIN and after the query holds the backend; 'I' after COMMIT frees it.
        // Had the relay let go earlier, a second request would appear and find no script.
        c.client = {send(begin),       expect(begun),        send(q1), expect(select_reply("1", 'T')), send(commit),
                    expect(committed), send(fe::terminate())};
        c.servers = {FakeScript()
                         .expect(begin)
                         .send(begun)
                         .expect(q1)
                         .send(select_reply("1", 'T'))
                         .expect(commit)
                         .send(committed)
                         .hang()};
        c.requests = {"rw"};
        c.logs = {"keeping session: true"};
        all.push_back(c);
    }
    {
        Case c{"batch_closed_by_flush_does_not_wait_for_sync"};
        // Reset although the last status is idle. In this table the backends that served a Parse
        // come back as "reset", those that saw only plain queries mostly as "clean".
        c.put_backs = {"reset"};
        const std::string batch = parse("SELECT 1") + bind() + execute() + flush();
        // There is no RowDescription, because the batch has no Describe message.
        const std::string results = parse_complete + bind_complete + be::data_row({"1"}) +
                                    be::command_complete("SELECT 1");
        // The client sends its Sync only after it has read the results. A relay that held them
        // back until the Sync would leave both sides waiting, and the client's time limit would
        // fail the case.
        c.client = {send(batch), expect(results), send(sync()), expect(be::ready_for_query('I')),
                    send(fe::terminate())};
        c.servers = {FakeScript().expect(batch).send(results).expect(sync()).send(be::ready_for_query('I')).hang()};
        c.requests = {"rw"};
        c.backend_received = {batch + sync()};
        all.push_back(c);
    }
    {
        // The batch may have run: it never goes to a second backend.
        Case c{"closed_after_the_batch_is_not_repeated"};
        c.client = {send(q1)};
        // The second script would answer if the query were sent again. The single "rw" below
        // proves that no second backend was asked for.
        c.servers = {FakeScript().expect(q1).close(), FakeScript().expect(q1).send(r1).hang()};
        c.tail = lost;
        c.outcome = header_eof_chain;
        c.requests = {"rw"};
        c.down_reports = 1;
        c.put_backs = {"close"};
        c.logs = {"prepare packet error"};
        all.push_back(c);
    }
    {
        // An operator's pg_terminate_backend after a DO block's COMMIT: the
        // work is done, the client is told, nothing runs again.
        Case c{"admin_shutdown_after_the_batch_is_not_repeated"};
        c.client = {send(q1)};
        c.servers = {FakeScript().expect(q1).send(fatal("57P01", "terminating connection")).close(),
                     FakeScript().expect(q1).send(r1).hang()};
        // The client gets the server's own FATAL first and then the relay's message about the lost
        // connection.
        c.tail = fatal("57P01", "terminating connection") + lost;
        c.outcome = header_eof_chain;
        c.requests = {"rw"};
        c.down_reports = 1;
        c.put_backs = {"close"};
        c.logs = {"is stopping [FATAL] [57P01] terminating connection"};
        all.push_back(c);
    }
    {
        // Terminated while idle in the pool: found before the batch is
        // written, closed, and the next backend serves the client.
        Case c{"idle_backend_terminated_in_the_pool_is_skipped"};
        c.client = {send(q1), expect(r1), send(fe::terminate())};
        c.servers = {FakeScript().send(fatal("57P01", "terminating connection")).close(),
                     FakeScript().expect(q1).send(r1).hang()};
        // Gives the FATAL and the close time to arrive before the relay gets the backend.
        c.hand_out_after = std::chrono::milliseconds(100);
        c.requests = {"rw", "rw"};
        // The empty first entry shows that nothing of the query was written to the stopped
        // backend, which is why a second try is allowed here. down_reports keeps its default, so
        // this does not count as a failed server.
        c.backend_received = {"", q1};
        c.put_backs = {"close", "clean"};
        c.logs = {"it sent something while idle"};
        all.push_back(c);
    }
    {
        // PostgreSQL skips everything after an error up to the Sync, the
        // Query too: one ReadyForQuery, and the backend goes back clean.
        Case c{"messages_after_an_error_are_skipped_up_to_the_sync"};
        // Counting one ReadyForQuery for the Query and one for the Sync would give two, yet the
        // server sends one. A relay that expected two would keep the backend and wait for a reply
        // that never comes.
        const std::string batch = parse("SELEC 1") + bind() + execute() + q1 + sync();
        const std::string failed = be::error_response("ERROR", "42601", "syntax error") + be::ready_for_query('I');
        c.client = {send(batch), expect(failed), send(fe::terminate())};
        c.servers = {FakeScript().expect(batch).send(failed).hang()};
        c.requests = {"rw"};
        c.put_backs = {"reset"};
        all.push_back(c);
    }
    {
        // libpq's PQexecParams COPY: the Sync sent with the Execute is read
        // by the COPY and yields nothing.
        Case c{"copy_over_the_extended_protocol"};
        // The client sends two Syncs, one here and one after the data, but only the second brings
        // a ReadyForQuery. Both still have to reach the server, as backend_received checks.
        const std::string start = parse("COPY t FROM STDIN") + bind() + execute() + sync();
        const std::string data = fe::message('d', "1\n") + fe::message('c', "") + sync();
        const std::string done = be::command_complete("COPY 1") + be::ready_for_query('I');
        c.client = {send(start), expect(parse_complete + bind_complete + copy_in), send(data), expect(done),
                    send(fe::terminate())};
        c.servers = {
            FakeScript().expect(start).send(parse_complete + bind_complete + copy_in).expect(data).send(done).hang()};
        c.requests = {"rw"};
        c.backend_received = {start + data};
        c.put_backs = {"reset"};
        all.push_back(c);
    }
    {
        // The rows so far reach the client, then its connection closes: a
        // FATAL written inside the row would read as row data.
        Case c{"backend_dying_mid_data_row_closes_the_client"};
        const std::string row = be::data_row({std::string(200, 'x')});
        // The second row breaks off after 50 of its 211 bytes: 5 of header, 2 of column count, 4
        // of value length, and 39 of the 200 characters.
        const std::string cut = be::row_description({"v"}) + row + row.substr(0, 50);
        c.client = {send(q1)};
        c.servers = {FakeScript().expect(q1).send(cut).close()};
        c.outcome =
            "Error while relaying data\nCaused by:\n  -> Error while processing body\n  -> Reading error (length = 1)\n  -> early eof";
        c.requests = {"rw"};
        c.down_reports = 1;
        c.put_backs = {"close"};
        all.push_back(c);
    }
    {
        // LISTEN keeps the backend until the client leaves; it is reset
        // (DISCARD ALL unlistens) before another client gets it.
        Case c{"listen_keeps_the_backend_and_resets_it"};
        const std::string listen = fe::query("LISTEN jobs");
        const std::string listening = be::command_complete("LISTEN") + be::ready_for_query('I');
        // The 12 bytes are a four-byte process id of 7, "jobs" with its zero (5) and "go" with its
        // zero (3).
        const std::string note = be::message('A', std::string("\0\0\0\x07jobs\0go\0", 12));
        // The client expects the notification without having sent anything, so the relay must read
        // from the backend between exchanges as well.
        c.client = {send(listen), expect(listening), expect(note), send(q1), expect(r1), send(fe::terminate())};
        c.servers = {FakeScript()
                         .expect(listen)
                         .send(listening)
                         .pause(std::chrono::milliseconds(50))
                         .send(note)
                         .expect(q1)
                         .send(r1)
                         .hang()};
        c.requests = {"rw"};
        c.put_backs = {"reset"};
        c.logs = {"keeping session: true"};
        all.push_back(c);
    }
    {
        // The client leaves while its query runs: the pool cancels it and
        // reads the one ReadyForQuery still owed before its reset.
        Case c{"client_leaving_mid_query_leaves_a_cancel_and_reset"};
        // The shutdown follows the write at once and the server never answers, so the client's end
        // reaches the relay with a reply still owed.
        c.client = {send(q1), hang_up()};
        c.servers = {FakeScript().expect(q1).hang()};
        c.requests = {"rw"};
        c.outcome =
            "Unable to prepare a client message to transfer\nCaused by:\n  -> Unable to fetch a message "
            "header\n  -> Reading error (length = 5)\n  -> early eof";
        c.put_backs = {"cancel, reset after 1"};
        all.push_back(c);
    }
    {
        Case c{"backend_lost_mid_result_is_not_repeated"};
        c.put_backs = {"close"};
        // A result without its end: the description and one row, but no CommandComplete or
        // ReadyForQuery.
        const std::string partial = be::row_description({"v"}) + be::data_row({"1"});
        c.client = {send(q1)};
        c.servers = {FakeScript().expect(q1).send(partial).close()};
        c.tail = partial + lost;
        c.outcome = header_eof_chain;
        c.requests = {"rw"};
        c.down_reports = 1;
        // One up report in spite of the loss: the backend did answer before it went away, so the
        // case expects an up report and a down report.
        c.up_reports = 1;
        all.push_back(c);
    }
    {
        Case c{"stopping_backend_mid_result_is_not_repeated"};
        c.put_backs = {"close"};
        const std::string partial = be::row_description({"v"}) + be::data_row({"1"});
        c.client = {send(q1)};
        c.servers = {FakeScript().expect(q1).send(partial + fatal("57P01", "terminating connection")).close()};
        // The order the client sees: the rows so far, the server's FATAL, then the relay's own
        // message.
        c.tail = partial + fatal("57P01", "terminating connection") + lost;
        c.outcome = header_eof_chain;
        c.requests = {"rw"};
        c.down_reports = 1;
        c.up_reports = 1;
        all.push_back(c);
    }
    {
        Case c{"many_rows_give_one_up_report"};
        c.put_backs = {"clean", "clean"};
        std::string rows = be::row_description({"v"});
        for (int i = 0; i < 2000; ++i) rows += be::data_row({std::to_string(i)});
        rows += be::command_complete("SELECT 2000") + be::ready_for_query('I');
        c.client = {send(q1), expect(rows), send(q1), expect(rows), send(fe::terminate())};
        c.servers = {FakeScript().expect(q1).send(rows).hang(), FakeScript().expect(q1).send(rows).hang()};
        c.requests = {"rw", "rw"};
        // One report for each backend handed out, however many messages it sends: two queries with
        // 2000 rows each give 2, not thousands.
        c.up_reports = 2;
        all.push_back(c);
    }
    {
        Case c{"message_split_across_reads"};
        c.put_backs = {"clean"};
        // The cut falls inside the header: the first three bytes are the message kind and two of
        // the four length bytes. The relay has to keep them until the rest arrives.
        c.client = {send(q1.substr(0, 3)), send(q1.substr(3)), expect(r1), send(fe::terminate())};
        c.servers = {FakeScript().expect(q1).send(r1).hang()};
        c.requests = {"rw"};
        c.backend_received = {q1};
        all.push_back(c);
    }
    {
        // Between exchanges, and inside a transaction (a backend held).
        const std::string begin = fe::query("BEGIN");
        const std::string begun = be::command_complete("BEGIN") + be::ready_for_query('T');
        // Both runs end with the same error; what differs is the backend. After the query it has
        // already gone back clean, while inside the transaction it is still held and needs a reset
        // to end the open work.
        for (const bool held : {false, true}) {
            Case c{held ? "client_leaves_inside_a_transaction" : "client_leaves_without_terminate"};
            c.client = {send(held ? begin : q1), expect(held ? begun : r1), hang_up()};
            c.servers = {FakeScript().expect(held ? begin : q1).send(held ? begun : r1).hang()};
            c.requests = {"rw"};
            c.put_backs = {held ? "reset" : "clean"};
            c.outcome =
                "Unable to prepare a client message to transfer\nCaused by:\n  -> Unable to fetch a message "
                "header\n  -> Reading error (length = 5)\n  -> early eof";
            all.push_back(c);
        }
    }
    {
        Case c{"unknown_client_message_kind"};
        // A well-formed header with a kind that only servers send. It is refused before a backend
        // is asked for, hence the empty list of requests.
        c.client = {send(testkit::bytes({'Z', 0, 0, 0, 4}))};
        c.outcome = "Unable to prepare a client message to transfer\nCaused by:\n  -> Invalid packet kind";
        c.requests = {};
        all.push_back(c);
    }
    {
        Case c{"client_length_below_four"};
        // The length counts its own four bytes, so 4 is the smallest possible value and 3 is
        // refused.
        c.client = {send(testkit::bytes({'Q', 0, 0, 0, 3}))};
        c.outcome = "Unable to prepare a client message to transfer\nCaused by:\n  -> Invalid packet length (3)";
        c.requests = {};
        all.push_back(c);
    }
    {
        Case c{"load_balancer_request_kinds"};
        c.put_backs = {"clean", "clean", "clean", "clean"};
        c.mode = relay::RelayMode::LoadBalancer;
        const std::string marked = fe::query("/*tyrn:readonly*/ SELECT 1");
        // Lower case with a semicolon, so the check for a transaction start must not depend on the
        // exact text "BEGIN".
        const std::string begin = fe::query("begin;");
        const std::string begun = be::command_complete("BEGIN") + be::ready_for_query('T');
        const std::string commit = fe::query("COMMIT");
        const std::string committed = be::command_complete("COMMIT") + be::ready_for_query('I');
        const std::string q2 = fe::query("SELECT 2");
        c.client = {send(marked),
                    expect(r1),
                    send(begin),
                    expect(begun),
                    send(commit),
                    expect(committed),
                    send(q2),
                    expect(select_reply("2")),
                    send(sync()),
                    expect(be::ready_for_query('I')),
                    send(fe::terminate())};
        c.servers = {FakeScript().expect(marked).send(r1).hang(),
                     FakeScript().expect(begin).send(begun).expect(commit).send(committed).hang(),
                     FakeScript().expect(q2).send(select_reply("2")).hang(),
                     FakeScript().expect(sync()).send(be::ready_for_query('I')).hang()};
        // One entry per exchange: the marked query is "ro", the transaction "rw" with the COMMIT
        // on the same backend, the unmarked query "hash", and a Sync with no statement "rw".
        c.requests = {"ro", "rw", "hash", "rw"};
        all.push_back(c);
    }
    {
        Case c{"replica_read_only_error_reports_the_hash_and_repeats"};
        // The relay drops the first backend as soon as it sees the error, so its ReadyForQuery is
        // still unread and owed. The second one finished its reply and goes back clean.
        c.put_backs = {"cancel, reset after 1", "clean"};
        c.mode = relay::RelayMode::LoadBalancer;
        const std::string refused = be::error_response("ERROR", "25006",
                                                       "cannot execute INSERT in a read-only transaction") +
                                    be::ready_for_query('I');
        // The client sees only the second backend's answer; the refusal is kept from it.
        c.client = {send(q1), expect(r1), send(fe::terminate())};
        c.servers = {FakeScript().expect(q1).send(refused).hang(), FakeScript().expect(q1).send(r1).hang()};
        c.requests = {"hash", "hash"};
        c.logs = {"Repeating message on another backend"};
        all.push_back(c);
    }
    {
        Case c{"read_only_error_after_the_repetition_reaches_the_client"};
        c.put_backs = {"cancel, reset after 1", "clean"};
        c.mode = relay::RelayMode::LoadBalancer;
        const std::string refused = be::error_response("ERROR", "25006",
                                                       "cannot execute INSERT in a read-only transaction") +
                                    be::ready_for_query('I');
        // The query is repeated once. The second refusal is passed on like a normal reply, and
        // that backend goes back clean.
        c.client = {send(q1), expect(refused), send(fe::terminate())};
        c.servers = {FakeScript().expect(q1).send(refused).hang(), FakeScript().expect(q1).send(refused).hang()};
        c.requests = {"hash", "hash"};
        c.logs = {"Repeating message on another backend"};
        all.push_back(c);
    }
    {
        Case c{"obtain_timeout_tells_the_client"};
        c.client = {send(q1)};
        // The same number appears in the expected outcome as "Timeout 200ms", so the two have to
        // change together.
        c.wait_limit = std::chrono::milliseconds(200);
        c.tail = be::error_response({{'S', "FATAL"},
                                     {'C', "58000"},
                                     {'M', "Unable to obtain a backend"},
                                     {'D', "Timeout expired while trying to obtain a backend"}});
        c.outcome = "No backend is available\nCaused by:\n  -> Timeout 200ms expired\n  -> deadline has elapsed";
        c.requests = {"rw"};
        c.logs = {"Backend obtain from the pool in"};
        all.push_back(c);
    }
    {
        Case c{"cancel_while_waiting_for_a_backend"};
        c.client = {send(q1)};
        // Far below the default wait limit of 5 seconds, so the cancel and not the timeout ends
        // the wait. The tail stays empty: the client gets no error message here.
        c.cancel_after = std::chrono::milliseconds(100);
        c.outcome = "Received a cancel request while looking for a backend";
        c.requests = {"rw"};
        all.push_back(c);
    }
    {
        Case c{"load_balancer_statement_larger_than_the_buffer_goes_read_write"};
        c.put_backs = {"clean"};
        c.mode = relay::RelayMode::LoadBalancer;
        const std::string big = fe::query("SELECT '" + std::string(20000, 'x') + "'");
        const std::string reply = be::command_complete("SELECT 1") + be::ready_for_query('I');
        c.client = {send(big), expect(reply), send(fe::terminate())};
        c.servers = {FakeScript().expect(big).send(reply).hang()};
        // The unmarked short query in the case on request kinds is "hash"; this one is too large
        // for that and goes to "rw". The server must still receive it whole.
        c.requests = {"rw"};
        c.backend_received = {big};
        all.push_back(c);
    }
    {
        Case c{"copy_in_keeps_the_backend_until_done"};
        c.put_backs = {"clean"};
        const std::string copy = fe::query("COPY t FROM STDIN");
        const std::string data = fe::message('d', "1\n") + fe::message('c', "");
        const std::string done = be::command_complete("COPY 1") + be::ready_for_query('I');
        // No ReadyForQuery comes between the CopyInResponse and the end of the data, so the relay
        // must hold the backend while the client sends.
        c.client = {send(copy), expect(copy_in), send(data), expect(done), send(fe::terminate())};
        c.servers = {FakeScript().expect(copy).send(copy_in).expect(data).send(done).hang()};
        c.requests = {"rw"};
        c.backend_received = {copy + data};
        all.push_back(c);
    }
    {
        Case c{"session_mode_keeps_the_backend_when_idle"};
        c.put_backs = {"reset"};
        c.mode = relay::RelayMode::Session;
        c.client = {send(q1), expect(r1), send(q1), expect(r1), send(fe::terminate())};
        // One script serves both queries, and one request is expected: the backend stays with the
        // client although each reply ends idle. It is reset at the end, unlike in the default
        // mode.
        c.servers = {FakeScript().expect(q1).send(r1).expect(q1).send(r1).hang()};
        c.requests = {"rw"};
        c.logs = {"keeping session: true"};
        all.push_back(c);
    }
    return all;
}

// The generator returns the name of each case, so a single one can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Scripts, RelayScript, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
