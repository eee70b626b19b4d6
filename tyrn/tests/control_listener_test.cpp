/*
 * Runs the control listener over real loopback connections and compares its replies byte by byte.
 * start_pooler sets up a statistics actor with one client and one backend, then a listener on a
 * free port; the tests connect, write command frames and read replies of known size. The test
 * bodies are coroutines, where the ASSERT macros cannot be used, so they return what they saw and
 * the checks follow after block_on. The last test covers the accept error policy alone, without a
 * socket.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "stats/stats.hpp"
#include "testkit/bytes.hpp"
#include "tyrn/control/listener.hpp"

namespace {

using testkit::bytes_from_hex;

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using connection::IpSocketAddress;
using namespace std::chrono_literals;
using tyrn::control::AcceptDecision;
using tyrn::control::ByteBuffer;

// Completions hand back the error code as a value beside the result. With plain use_awaitable an
// error, such as the end of a stream, would be thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Port 0 lets the system choose a free port.
IpSocketAddress loopback(std::uint16_t port) { return IpSocketAddress::v4({127, 0, 0, 1}, port); }
// Nothing connects to this address; it is only registered and then reported.
IpSocketAddress backend_address() { return IpSocketAddress::v4({10, 0, 0, 5}, 5432); }
stats::ConnectionStats client_at(std::uint16_t port) { return stats::ConnectionStats{loopback(port)}; }

const ByteBuffer clients_command = bytes_from_hex("04000000 00000000");
const ByteBuffer servers_command = bytes_from_hex("04000000 01000000");
const ByteBuffer quit_command = bytes_from_hex("04000000 02000000");
// One client at 127.0.0.1:40000; one active backend at 10.0.0.5:5432.
const ByteBuffer clients_reply = bytes_from_hex("1a000000 00000000 0100000000000000 00000000 00000000 7f000001 409c");
// The length 0x1e is 30: 12 for the reply index and the count, 4 for the state, where 3 is active,
// and 14 for the address. These bytes hold only while start_pooler registers exactly this backend.
const ByteBuffer servers_reply = bytes_from_hex(
    "1e000000 01000000 0100000000000000 03000000 00000000 00000000 0a000005 3815");
// The same bytes as the command, as Quit has index 2 among both commands and replies.
const ByteBuffer quit_reply = bytes_from_hex("04000000 02000000");

// The socket runs on the executor of the calling coroutine. A failed connect is recorded and the
// socket is returned anyway, so the reads and writes after it fail too.
awaitable<tcp::socket> connect_to(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    co_return socket;
}

// async_write finishes once all bytes are sent or an error occurs. The bytes are held by
// reference, so they have to stay alive until the co_await is done.
awaitable<void> write(tcp::socket& socket, const ByteBuffer& bytes) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(written, bytes.size());
}

// Exactly `count` bytes, or what came before the stream ended.
awaitable<ByteBuffer> read(tcp::socket& socket, std::size_t count) {
    ByteBuffer bytes(count);
    // async_read completes when the buffer is full or the stream fails. The error is dropped and
    // the buffer cut to what came, so an empty result means that the peer ended the stream without
    // a reply.
    auto [ec, read] = co_await asio::async_read(socket, asio::buffer(bytes), use_tuple);
    bytes.resize(read);
    co_return bytes;
}

// Waits until the peer sends a byte or closes. Only an orderly close gives true; a reset
// connection has another error code.
awaitable<bool> at_end(tcp::socket& socket) {
    std::array<std::uint8_t, 1> byte{};
    auto [ec, read] = co_await socket.async_read_some(asio::buffer(byte), use_tuple);
    co_return ec == asio::error::eof&& read == 0;
}

// The order of the members matters. sink_ refers into log_ and must come after it, and rt_ is
// destroyed before log_, so the capture is still in place while the runtime shuts down.
class ControlListenerTest : public ::testing::Test {
protected:
    std::size_t lines_with(const std::string& text) const { return log_.count_containing(text); }

    logging::LogCapture log_{logging::Level::Trace};
    runtime::Runtime rt_{2};
    const std::shared_ptr<logging::MemorySink>& sink_ = log_.sink();
};

// A statistics actor with one client and one active backend, and a control
// listener on a free loopback port.
struct Pooler {
    // Keeps the registrations, the termination receiver and both tasks together for the length of
    // a test. The declared destructor suppresses the implicit move, so the object is passed around
    // in a unique_ptr.
    std::uint16_t port = 0;
    std::optional<stats::ClientRegistration> client;
    std::optional<stats::BackendRegistration> backend;
    std::optional<tyrn::control::TerminationReceiver> termination;
    runtime::JoinHandle<void> actor;
    runtime::JoinHandle<errors::Result<void, tyrn::control::ControlError>> listener;

    // The body runs before the members are destroyed, so both tasks are aborted while the
    // registrations and the receiver still exist.
    ~Pooler() {
        listener.abort();
        actor.abort();
    }
};

awaitable<std::unique_ptr<Pooler>> start_pooler() {
    auto pooler = std::make_unique<Pooler>();
    stats::Stats state = stats::Stats::create();
    // The sender and the handle are taken first, because state is moved into the actor right
    // after.
    stats::StatsSender sender = state.sender();
    stats::StatsHandle handle(state);
    pooler->actor = runtime::spawn(stats::stats_actor(std::move(state)));
    pooler->client = co_await stats::register_client(sender, client_at(40000));
    // Registered as establishing and then switched to active, so servers_reply also depends on the
    // status change having arrived.
    auto backend = co_await stats::register_backend(sender, stats::ServerState::establishing(backend_address()));
    backend->set_status(stats::ServerState::active(backend_address()));
    pooler->backend.emplace(std::move(*backend));

    // The sending half goes to the listener, while the receiving half stays here for the test of
    // Quit.
    auto [termination_tx, termination_rx] = tyrn::control::termination_channel();
    pooler->termination.emplace(std::move(termination_rx));
    auto acceptor = co_await tyrn::control::bind_control_listener(loopback(0));
    EXPECT_TRUE(acceptor.has_value());
    // The port was chosen while binding, and it has to be read before the acceptor is moved into
    // the listener.
    pooler->port = acceptor->local_endpoint().port();
    auto serve = tyrn::control::serve_control_listener(std::move(*acceptor), std::move(termination_tx),
                                                       std::move(handle));
    pooler->listener = runtime::spawn(std::move(serve));
    co_return pooler;
}

TEST_F(ControlListenerTest, CommandsOnOneConnectionAreAnsweredInOrder) {
    auto result = rt_.block_on([]() -> awaitable<std::vector<ByteBuffer>> {
        auto pooler = co_await start_pooler();
        auto socket = co_await connect_to(pooler->port);
        std::vector<ByteBuffer> replies;
        // Two commands in one write, then a third one split in two.
        ByteBuffer both = clients_command;
        both.insert(both.end(), servers_command.begin(), servers_command.end());
        co_await write(socket, both);
        // TCP keeps no message borders, so the two replies are told apart by their known sizes.
        replies.push_back(co_await read(socket, clients_reply.size()));
        replies.push_back(co_await read(socket, servers_reply.size()));
        // The cut after three bytes falls inside the four-byte length, so the session has to keep
        // a partial length between reads.
        const ByteBuffer first_half(clients_command.begin(), clients_command.begin() + 3);
        const ByteBuffer second_half(clients_command.begin() + 3, clients_command.end());
        co_await write(socket, first_half);
        // The pause gives the first half time to be read alone; without it both halves could
        // arrive together and the split would go untested.
        co_await runtime::sleep(20ms);
        co_await write(socket, second_half);
        replies.push_back(co_await read(socket, clients_reply.size()));
        // A clean close ends the session without a log line.
        socket.shutdown(tcp::socket::shutdown_send);
        const bool ended = co_await at_end(socket);
        // Puts the outcome into the same list as the replies: an empty buffer for a closed stream,
        // a single ff byte otherwise.
        replies.push_back(ended ? ByteBuffer() : ByteBuffer(1, 0xff));
        co_return replies;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<ByteBuffer>{clients_reply, servers_reply, clients_reply, ByteBuffer{}}));
    EXPECT_EQ(lines_with("Session ended"), 0U);
}

TEST_F(ControlListenerTest, ABadFrameEndsOnlyItsSession) {
    auto result = rt_.block_on([]() -> awaitable<std::vector<ByteBuffer>> {
        auto pooler = co_await start_pooler();
        std::vector<ByteBuffer> got;
        // Opened before the bad frames and used after them, which shows that a session already
        // running survives the failure of others.
        auto idle = co_await connect_to(pooler->port);
        // Command index 5; a frame announcing more than 64 KiB.
        std::vector<ByteBuffer> bad_frames;
        bad_frames.push_back(bytes_from_hex("04000000 05000000"));
        // Announces 65537 bytes, one above the limit, and sends none of them. The session must end
        // on the length alone, or the read below would wait.
        bad_frames.push_back(bytes_from_hex("01000100"));
        for (const auto& bad : bad_frames) {
            auto socket = co_await connect_to(pooler->port);
            co_await write(socket, bad);
            // No reply: the stream just ends.
            got.push_back(co_await read(socket, 1));
        }
        // New connections are still accepted after two sessions have failed.
        auto again = co_await connect_to(pooler->port);
        co_await write(again, servers_command);
        got.push_back(co_await read(again, servers_reply.size()));
        co_await write(idle, clients_command);
        got.push_back(co_await read(idle, clients_reply.size()));
        co_return got;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<ByteBuffer>{ByteBuffer{}, ByteBuffer{}, servers_reply, clients_reply}));
    // One line for each bad frame; the idle session and the later one add none.
    EXPECT_EQ(lines_with("[ERROR] [tyrn::control] Session ended with error Data parsing error"), 2U);
}

TEST_F(ControlListenerTest, QuitSendsTheTerminationMessageAndReplies) {
    auto result = rt_.block_on([]() -> awaitable<std::string> {
        auto pooler = co_await start_pooler();
        auto socket = co_await connect_to(pooler->port);
        co_await write(socket, quit_command);
        // The reply is read before the termination is awaited, so a missing reply and a missing
        // message show up as different outcomes.
        auto reply = co_await read(socket, quit_reply.size());
        std::string outcome = reply == quit_reply ? "Quit;" : "no reply;";
        auto termination = pooler->termination->await_termination();
        // Ten seconds bound the wait, so a message that never comes gives "no termination" and not
        // a hanging test.
        auto received = co_await runtime::timeout(10s, std::move(termination));
        outcome += received ? "terminated" : "no termination";
        co_return outcome;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "Quit;terminated");
}

TEST_F(ControlListenerTest, AnAddressInUseIsABindingError) {
    auto result = rt_.block_on([]() -> awaitable<std::string> {
        auto executor = co_await asio::this_coro::executor;
        // Binds and listens on a port picked by the system, and stays in scope until the end, so
        // the port is taken when the task tries to bind it.
        tcp::acceptor taken(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        const std::uint16_t port = taken.local_endpoint().port();
        stats::Stats state = stats::Stats::create();
        stats::StatsHandle handle(state);
        auto [termination_tx, termination_rx] = tyrn::control::termination_channel();
        auto outcome = co_await tyrn::control::control_listener_task(loopback(port), std::move(termination_tx),
                                                                     std::move(handle));
        if (outcome) {
            co_return std::string("bound");
        }
        // The cast relies on the direct source being a ControlError. The reference points into
        // outcome, which lives until the text has been built.
        const auto& control = static_cast<const tyrn::control::ControlError&>(*outcome.error().source());
        const auto& binding = std::get<tyrn::control::ControlError::Binding>(control.variant());
        // The port differs from run to run, so it is compared here and passed out as 1 or 0 after
        // the bar.
        co_return errors::chain_text(outcome.error()) + "|" + std::to_string(binding.address.port() == port);
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rfind("Controls error\nCaused by:\n  -> Socket binding to 127.0.0.1:", 0), 0U) << *result;
    // After the binding line a further cause must follow, the system's own error, whose wording is
    // left open.
    EXPECT_NE(result->find(" error\n  -> "), std::string::npos) << *result;
    EXPECT_EQ(result->substr(result->size() - 2), "|1");
}

TEST(ControlAcceptPolicyTest, DecisionPerErrorKind) {
    using errors::IoError;
    struct Case {
        IoError error;
        AcceptDecision decision;
    };
    // Errors that concern a single incoming connection, such as a reset or an abort, let the loop
    // accept again at once. EPERM and EACCES are both permission errors but get different
    // decisions, so they cannot be merged into one case. The rows made with of_kind carry no
    // system error number and are decided by kind alone.
    const std::vector<Case> cases{
        {IoError::from_os(ECONNREFUSED), AcceptDecision::AcceptAgain},
        {IoError::from_os(ECONNRESET), AcceptDecision::AcceptAgain},
        {IoError::from_os(ECONNABORTED), AcceptDecision::AcceptAgain},
        {IoError::from_os(EPIPE), AcceptDecision::AcceptAgain},
        {IoError::from_os(EINTR), AcceptDecision::AcceptAgain},
        // A firewall rule refused that one connection.
        {IoError::from_os(EPERM), AcceptDecision::AcceptAgain},
        {IoError::from_os(EACCES), AcceptDecision::End},
        {IoError::of_kind(IoError::Kind::InvalidInput), AcceptDecision::End},
        {IoError::of_kind(IoError::Kind::InvalidData), AcceptDecision::End},
        {IoError::of_kind(IoError::Kind::Other), AcceptDecision::WarnAndBackOff},
        {IoError::of_kind(IoError::Kind::TimedOut), AcceptDecision::PauseBriefly},
        {IoError::of_kind(IoError::Kind::OutOfMemory), AcceptDecision::PauseBriefly},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tyrn::control::control_accept_error_policy(c.error), c.decision) << c.error.message();
    }
}

}  // namespace
