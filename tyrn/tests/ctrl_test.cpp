// Runs the built `tyrn-ctrl` against a scripted control server and checks
// the bytes it sends, what it prints and its exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connection/address.hpp"
#include "stats/types.hpp"
#include "testkit/bytes.hpp"
#include "testkit/child_process.hpp"
#include "testkit/fake_postgres.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"
#include "testkit/run.hpp"
#include "testkit/temp_dir.hpp"
#include "tyrn/control/codec.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testkit::FakePostgres;
using testkit::FakeScript;
using tyrn::control::ControlReply;

constexpr auto exit_limit = 20s;

const std::string info = "[\x1b[37mINFO\x1b[0m] ";
// Same form as info, with colour 33 for warnings.
const std::string warn = "[\x1b[33mWARN\x1b[0m] ";

struct Finished {
    int status;  // -1: still running at the limit (then killed)
    std::string out;
    std::string err;
};

// One reply frame, as the pooler's codec writes it.
std::string reply_frame(ControlReply reply) {
    tyrn::control::ByteBuffer out;
    // A frame is a four-byte little-endian payload length followed by the payload, which opens
    // with a four-byte variant index. Quit is therefore 4,0,0,0 and then 2,0,0,0.
    testkit::require(tyrn::control::ControlCodec().encode(std::move(reply), out));
    return std::string(out.begin(), out.end());
}

connection::IpSocketAddress loopback(std::uint16_t port) {
    return connection::IpSocketAddress::v4({127, 0, 0, 1}, port);
}

// Runs tyrn-ctrl as a child process while the server it talks to lives in this process on io_.
// Both sides advance only while run_ctrl drives io_, so a test sets up its server first and checks
// results after the run.
class Ctrl : public testing::Test {
protected:
    // Runs tyrn-ctrl to its end while everything else on io_ (a fake
    // control server) keeps running.
    Finished run_ctrl(std::vector<std::string> args) {
        // args is a copy, so putting the program in front leaves the caller's list as it was.
        args.insert(args.begin(), TYRN_CTRL_BINARY);
        auto child = testkit::require(testkit::ChildProcess::spawn(args, dir_.path(), "ctrl"));
        // The asynchronous wait matters: a blocking one would stop io_, the server would never
        // answer, and tyrn-ctrl would hang until the limit.
        auto wait = [&child]() { return child.async_wait(exit_limit); };
        const auto status = testkit::run(io_, wait);
        return {status.value_or(-1), child.out(), child.err()};
    }

    // A fake pooler that serves one connection with `script`, and tyrn-ctrl
    // run against it with `command`.
    Finished run_against(FakeScript script, const std::string& command) {
        // Replaces the server of an earlier call, so a loop over cases gets a fresh port and fresh
        // records each time. The list holds one script, for one connection.
        fake_.emplace(testkit::require(FakePostgres::start(io_.get_executor(), {std::move(script)})));
        auto finished = run_ctrl({"127.0.0.1:" + std::to_string(fake_->port()), command});
        // A mismatch between the script and what tyrn-ctrl did is recorded by the server and fails
        // the test here, apart from the caller's own checks.
        EXPECT_THAT(fake_->failures(), IsEmpty());
        return finished;
    }

    // Declared first so that it outlives fake_, which works on its executor.
    asio::io_context io_;
    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-ctrl"));
    // Kept after run_against returns, so a test can still look at the received bytes. Stays empty
    // in tests that call run_ctrl directly.
    std::optional<FakePostgres> fake_;
};

struct CommandCase {
    std::string subcommand;
    std::string frame;
};

// The three frames differ only in the variant index: 0 for clients, 1 for servers and 2 for quit.
TEST_F(Ctrl, EachSubcommandSendsItsFrameAndPrintsTheReply) {
    const std::vector<CommandCase> cases = {
        {"clients", testkit::bytes({4, 0, 0, 0, 0, 0, 0, 0})},
        {"servers", testkit::bytes({4, 0, 0, 0, 1, 0, 0, 0})},
        {"quit", testkit::bytes({4, 0, 0, 0, 2, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        // Quit is the answer to every command, which also shows that tyrn-ctrl prints the reply it
        // gets without matching it to the command it sent.
        auto script = FakeScript().expect(c.frame).send(testkit::bytes({4, 0, 0, 0, 2, 0, 0, 0})).close();
        const auto run = run_against(std::move(script), c.subcommand);
        // Equality rules out extra bytes after the command as well as wrong ones.
        EXPECT_EQ(fake_->received(0), c.frame) << c.subcommand;
        EXPECT_EQ(run.out, info + "Received reply: Quit\n") << c.subcommand;
        EXPECT_EQ(run.err, "") << c.subcommand;
        EXPECT_EQ(run.status, 0) << c.subcommand;
    }
}

TEST_F(Ctrl, AnEmptyClientListTakesThreeLines) {
    // Eight bytes is a whole command: the length and the variant index. Its content is checked in
    // the test above, so here only the size is awaited.
    auto script = FakeScript().expect_bytes(8).send(reply_frame(ControlReply::Clients{})).close();
    const auto run = run_against(std::move(script), "clients");
    EXPECT_EQ(run.out, info + "Received reply: Clients(\n    [],\n)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(Ctrl, ALongClientListIsPrintedWhole) {
    ControlReply::Clients clients;
    std::string expected = info + "Received reply: Clients(\n    [\n";
    // Ports run from 40000 to 40599, which fits 16 bits. Each entry has its own port, so a lost,
    // repeated or reordered one breaks the comparison.
    for (std::uint16_t k = 0; k < 600; ++k) {
        const auto address = loopback(static_cast<std::uint16_t>(40000 + k));
        clients.clients.push_back(stats::ConnectionStats{address});
        expected += "        ConnectionStats {\n            address: " + address.to_string() + ",\n        },\n";
    }
    // The last two entries cover the other address forms: IPv6 is put in brackets before the port,
    // and a Unix socket without a path prints as [unnamed].
    auto v6 = connection::IpSocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5433);
    clients.clients.push_back(stats::ConnectionStats{v6});
    expected += "        ConnectionStats {\n            address: [::1]:5433,\n        },\n";
    clients.clients.push_back(stats::ConnectionStats{connection::UnixAddress()});
    expected += "        ConnectionStats {\n            address: [unnamed],\n        },\n";
    expected += "    ],\n)\n";

    const std::string frame = reply_frame(clients);
    // Guards the premise of the test: if the encoding shrank below this size, the list would no
    // longer exercise reassembly.
    ASSERT_GT(frame.size(), 8192U);  // more than one read of the client's buffer
    auto script = FakeScript().expect_bytes(8).send(frame).close();
    const auto run = run_against(std::move(script), "clients");
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(Ctrl, EveryServerStateHasItsForm) {
    // The quotes in the path are there to be escaped in the output.
    auto unix_path = testkit::require(connection::uds_address_from_path("/run/tyrn \"db\"/.s.PGSQL.5432"));
    // One entry for each of the four states. The error text holds both quotes and a line break, so
    // its escaping is covered too.
    ControlReply::Servers servers{{
        stats::ServerState::establishing(loopback(5432)),
        stats::ServerState::error(loopback(5433), "refused \"twice\"\nand more"),
        stats::ServerState::waiting(
            connection::IpSocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5434)),
        stats::ServerState::active(unix_path),
    }};
    // Establishing and Error print the bare address, while Waiting and Active wrap it in
    // ConnectionStats. IP addresses appear unquoted; the Unix path and the error text are quoted,
    // with inner quotes as \" and the line break as \n, so an entry's text never spills onto
    // another line.
    const std::string expected = info +
                                 "Received reply: Servers(\n"
                                 "    [\n"
                                 "        Establishing(\n"
                                 "            127.0.0.1:5432,\n"
                                 "        ),\n"
                                 "        Error(\n"
                                 "            127.0.0.1:5433,\n"
                                 "            \"refused \\\"twice\\\"\\nand more\",\n"
                                 "        ),\n"
                                 "        Waiting(\n"
                                 "            ConnectionStats {\n"
                                 "                address: [fe80::1]:5434,\n"
                                 "            },\n"
                                 "        ),\n"
                                 "        Active(\n"
                                 "            ConnectionStats {\n"
                                 "                address: \"/run/tyrn \\\"db\\\"/.s.PGSQL.5432\",\n"
                                 "            },\n"
                                 "        ),\n"
                                 "    ],\n"
                                 ")\n";
    auto script = FakeScript().expect_bytes(8).send(reply_frame(servers)).close();
    const auto run = run_against(std::move(script), "servers");
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST_F(Ctrl, AReplySplitAcrossWritesIsDecodedOnceComplete) {
    const std::string frame = reply_frame(ControlReply::Servers{{stats::ServerState::active(loopback(6000))}});
    // The cuts fall after bytes 1, 6 and 16. The first splits the length itself, and the second
    // leaves two bytes of the payload behind a complete length. The pauses make it likely that the
    // pieces arrive in separate reads instead of being merged by TCP.
    auto script = FakeScript()
                      .expect_bytes(8)
                      .send(frame.substr(0, 1))
                      .pause(50ms)
                      .send(frame.substr(1, 5))
                      .pause(50ms)
                      .send(frame.substr(6, 10))
                      .pause(50ms)
                      .send(frame.substr(16))
                      .close();
    const auto run = run_against(std::move(script), "servers");
    EXPECT_EQ(run.out, info +
                           "Received reply: Servers(\n    [\n        Active(\n            ConnectionStats {\n"
                           "                address: 127.0.0.1:6000,\n            },\n        ),\n    ],\n)\n");
    EXPECT_EQ(run.status, 0);
}

TEST_F(Ctrl, BytesAfterTheFirstReplyAreIgnored) {
    const std::string quit = testkit::bytes({4, 0, 0, 0, 2, 0, 0, 0});
    // What follows the first frame is a valid second reply and then bytes that form no frame, so
    // neither may be printed or reported as an error.
    auto script = FakeScript().expect_bytes(8).send(quit + reply_frame(ControlReply::Clients{}) + "junk").close();
    const auto run = run_against(std::move(script), "quit");
    EXPECT_EQ(run.out, info + "Received reply: Quit\n");
    EXPECT_EQ(run.status, 0);
}

// A reply that goes wrong, with the exact text expected on each stream.
struct FailureCase {
    const char* name;
    std::string sent;  // by the fake pooler, before it closes
    std::string out;
    std::string err;
};

TEST_F(Ctrl, APoolerThatEndsWithoutAWholeReplyIsAFailure) {
    // "two bytes" ends inside the length. "cut payload" announces 12 bytes but brings 4. Both
    // leave an unfinished frame when the stream closes. In the last two the frame is complete and
    // its content is at fault: index 7 is outside 0 to 2, and a payload of 2 bytes is too short
    // for a four-byte index.
    const std::vector<FailureCase> cases = {
        // Closed before the reply: the command may not have been carried out.
        {"closed", "", warn + "Connection closed before reply is available\n", ""},
        {"two bytes", testkit::bytes({12, 0}), "",
         "Error: Receiving reply\n\nCaused by:\n"
         "    0: I/O error while decoding command\n"
         "    1: bytes remaining on stream\n"},
        {"cut payload", testkit::bytes({12, 0, 0, 0, 0, 0, 0, 0}), "",
         "Error: Receiving reply\n\nCaused by:\n"
         "    0: I/O error while decoding command\n"
         "    1: bytes remaining on stream\n"},
        {"bad variant", testkit::bytes({4, 0, 0, 0, 7, 0, 0, 0}), "",
         "Error: Receiving reply\n\nCaused by:\n"
         "    0: Decoding error on data b\"\\x07\\0\\0\\0\"\n"
         "    1: invalid value: integer `7`, expected variant index 0 <= i < 3\n"},
        {"short payload", testkit::bytes({2, 0, 0, 0, 1, 0}), "",
         "Error: Receiving reply\n\nCaused by:\n"
         "    0: Decoding error on data b\"\\x01\\0\"\n"
         "    1: unexpected end of data\n"},
    };
    for (const auto& c : cases) {
        auto script = FakeScript().expect_bytes(8).send(c.sent).close();
        const auto run = run_against(std::move(script), "clients");
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        // The plain close is only a warning on standard output, yet it must fail like the others
        // so that scripts can notice it.
        EXPECT_EQ(run.status, 1) << c.name;
    }
}

TEST_F(Ctrl, ARefusedConnectionIsReportedWithItsCause) {
    // A port that was just free: nothing listens on it.
    const auto port = testkit::free_loopback_port();
    const auto run = run_ctrl({"127.0.0.1:" + std::to_string(port), "servers"});
    // 111 is ECONNREFUSED on Linux. The address is repeated in the message, so the user sees which
    // one was tried.
    EXPECT_EQ(run.err, "Error: Connection to TYRN at 127.0.0.1:" + std::to_string(port) +
                           " failed\n\nCaused by:\n    Connection refused (os error 111)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
}

// Accepts one connection on `acceptor`, reads the command frame into
// `received` and answers Quit.
asio::awaitable<void> answer_quit(asio::ip::tcp::acceptor& acceptor, std::string& received) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // async_read completes once the buffer is full, so the size set here decides how much is read:
    // exactly one command frame.
    received.assign(8, '\0');
    co_await asio::async_read(socket, asio::buffer(received), asio::use_awaitable);
    // A named local lives in the coroutine frame and so stays valid while the write is suspended;
    // the socket closes when the coroutine returns.
    const std::string quit = testkit::bytes({4, 0, 0, 0, 2, 0, 0, 0});
    co_await asio::async_write(socket, asio::buffer(quit), asio::use_awaitable);
}

// The port is fixed by what is being tested, so it cannot be picked from the free ones, and the
// test is skipped where something else holds it.
TEST_F(Ctrl, TheDefaultAddressIsTheLoopbackPort1512) {
    asio::ip::tcp::acceptor acceptor(io_);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 1512);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Has to come before bind. It lets the port be taken again while connections of an earlier
        // run linger in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        // Listening starts before tyrn-ctrl does, so its connection is queued even if the
        // coroutine has not reached its accept yet.
        acceptor.listen(4, ec);
    }
    if (ec) {
        GTEST_SKIP() << "127.0.0.1:1512 is in use here: " << ec.message();
    }
    std::string received;
    // The coroutine holds references to acceptor and received, so both must stay in scope until it
    // is done. It makes progress once run_ctrl drives io_.
    asio::co_spawn(io_, answer_quit(acceptor, received), asio::detached);
    // Only the subcommand is given, so the address has to come from the default.
    const auto run = run_ctrl({"quit"});
    EXPECT_EQ(received, testkit::bytes({4, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(run.out, info + "Received reply: Quit\n");
    EXPECT_EQ(run.status, 0);
}

// An empty list of texts is a check too: that stream must then stay empty.
struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_out;  // texts standard output must hold
    std::vector<std::string> in_err;  // texts standard error must hold
};

TEST_F(Ctrl, CommandLine) {
    // The first argument that is no subcommand or option is read as the address, which is why
    // "frobnicate" gets a syntax complaint about an address. A port is required, for IPv6 in
    // brackets as well. Help and version requests exit with 0 and write to standard output; usage
    // errors exit with 1 and write to standard error.
    const std::vector<UsageCase> cases = {
        // No subcommand: the help text on standard error.
        {{}, 1, {}, {"TYRN control helper", "Usage: tyrn-ctrl", "quit", "clients", "servers"}},
        {{"10.0.0.7:1512"}, 1, {}, {"Usage: tyrn-ctrl"}},
        // Host names are not socket addresses; nothing is connected.
        {{"localhost:1512", "clients"}, 1, {}, {"address", "invalid socket address syntax", "TYRN control address"}},
        {{"127.0.0.1", "clients"}, 1, {}, {"invalid socket address syntax"}},
        {{"[::1]", "clients"}, 1, {}, {"invalid socket address syntax"}},
        {{"frobnicate"}, 1, {}, {"invalid socket address syntax"}},
        {{"127.0.0.1:1", "127.0.0.1:2", "clients"}, 1, {}, {"127.0.0.1:2"}},
        {{"clients", "servers"}, 1, {}, {"servers"}},
        {{"--frobnicate"}, 1, {}, {"--frobnicate"}},
        {{"help"},
         0,
         {"TYRN control helper", "TYRN control address", "127.0.0.1:1512", "Quit the server", "List connected clients",
          "List backend servers", "--version", "--help"},
         {}},
        {{"--help"}, 0, {"TYRN control helper", "Usage: tyrn-ctrl"}, {}},
        {{"help", "servers"}, 0, {"List backend servers", "Usage: tyrn-ctrl servers"}, {}},
        {{"servers", "--help"}, 0, {"List backend servers"}, {}},
        {{"help", "nothing"}, 1, {}, {"nothing"}},
        {{"quit", "--version"}, 0, {"1.5.3"}, {}},
    };
    for (const auto& c : cases) {
        const auto run = run_ctrl(c.args);
        // Labels a failure with the first argument, and with "..." when more follow.
        const std::string name = c.args.empty() ? "(none)" : c.args.front() + (c.args.size() > 1 ? " ..." : "");
        EXPECT_EQ(run.status, c.status) << name << "\n" << run.out << run.err;
        for (const auto& text : c.in_out) {
            EXPECT_THAT(run.out, HasSubstr(text)) << name;
        }
        for (const auto& text : c.in_err) {
            EXPECT_THAT(run.err, HasSubstr(text)) << name;
        }
        if (c.in_out.empty()) {
            EXPECT_EQ(run.out, "") << name;
        }
        if (c.in_err.empty()) {
            EXPECT_EQ(run.err, "") << name;
        }
    }
}

TEST_F(Ctrl, VersionNamesTheCommit) {
    const auto run = run_ctrl({"--version"});
    EXPECT_EQ(run.status, 0);
    // regex_match must cover the whole output, so text before or after the line fails, as does an
    // abbreviated commit hash.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("tyrn-ctrl 1\\.5\\.3, commit [0-9a-f]{40}\n"))) << run.out;
    EXPECT_EQ(run.err, "");
}

}  // namespace
