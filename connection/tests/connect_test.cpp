/*
 * Exercises connecting, accepting, moving streams between event loops and reading and writing, all
 * over real loopback and Unix sockets. Where both ends are needed, connect_pair runs the accept
 * and the connect on one loop and returns both results, and expect_working_pair checks their
 * addresses and sends bytes each way. Sockets are declared after the io_context they belong to,
 * because the context must outlive them. The other tests cover the end and the reset of a stream
 * and the errors of failed connects and accepts.
 */
#include "connection/connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "connection/endpoint.hpp"
#include "connection/socket_options.hpp"
#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using connection::ConnectionAddress;
using connection::Error;
using connection::EstablishedConnection;
using connection_test::run;
using Unix = asio::local::stream_protocol;

// A failed accept arrives as a value that can be checked; an exception leaving a task spawned with
// asio::detached would be lost.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Established = errors::Result<EstablishedConnection, Error>;

// Either side may hold an error, so a test has to check both before it uses a stream.
struct Pair {
    Established client;
    Established server;
};

// Writes "ping" from `client` and gives what `stream` reads of it on `loop`.
template <typename Socket>
std::string ping_through(Socket& client, connection::ConnectionStream& stream, asio::io_context& loop) {
    // A blocking write needs no running loop, and four bytes fit into the socket's buffer, so this
    // returns before anyone reads. The explicit size leaves out the literal's NUL.
    asio::write(client, asio::buffer("ping", 4));
    // The captures live in the lambda object, not in the coroutine. The object is a temporary that
    // lasts until run returns, so the coroutine must finish within this call.
    return run(loop, [&]() -> asio::awaitable<std::string> {
        std::array<char, 4> bytes{};
        EXPECT_TRUE(co_await stream.read_exact(asio::buffer(bytes)));
        co_return std::string(bytes.data(), 4);
    }());
}

// Connects to `address` while `acceptor` takes the connection, and wraps the
// accepted socket.
template <typename Acceptor, typename Wrap>
Pair connect_pair(asio::io_context& io, Acceptor& acceptor, ConnectionAddress address, Wrap wrap) {
    // Empty until the accept is done, because the result is made inside the spawned coroutine.
    std::optional<Established> server;
    // The accept is queued first and makes progress only while run drives the loop below. It
    // captures this function's variables by reference, so it must end before the function does.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            EXPECT_FALSE(ec) << ec.message();
            server.emplace(wrap(std::move(socket)));
        },
        asio::detached);
    Established client = run(io, connection::connect(address));
    // Relies on the accept having finished by the time run returns: server must be filled here.
    return {std::move(client), std::move(*server)};
}

// Both ends see the same two addresses, crosswise, and bytes pass both ways.
void expect_working_pair(asio::io_context& io, Pair& pair, bool addresses_match = true) {
    // ASSERT leaves only this helper; the calling test goes on to its next line.
    ASSERT_TRUE(pair.client.has_value()) << errors::chain_text(pair.client.error());
    ASSERT_TRUE(pair.server.has_value()) << errors::chain_text(pair.server.error());
    // Turned off for abstract sockets, where the client keeps the name it asked for while the
    // accepted side reports none.
    if (addresses_match) {
        EXPECT_EQ(pair.client->local_address, pair.server->peer_address);
        EXPECT_EQ(pair.client->peer_address, pair.server->local_address);
    }

    auto& client = pair.client->stream;
    auto& server = pair.server->stream;
    const auto exchanged = run(io, [&]() -> asio::awaitable<std::string> {
        // The buffer only points at the bytes, so the string has to stay alive across the
        // suspension; as a local it lives in the coroutine's frame.
        const std::string request = "ping";
        EXPECT_TRUE(co_await client.write_all(asio::buffer(request)));
        std::array<char, 4> received{};
        EXPECT_TRUE(co_await server.read_exact(asio::buffer(received)));
        EXPECT_TRUE(co_await server.write_all(asio::buffer("pong", 4)));
        std::array<char, 4> answer{};
        EXPECT_TRUE(co_await client.read_exact(asio::buffer(answer)));
        // Joins what the server got with what the client got, so one comparison covers both
        // directions.
        co_return std::string(received.data(), 4) + std::string(answer.data(), 4);
    }());
    EXPECT_EQ(exchanged, "pingpong");
}

TEST(Connect, TcpOverIpv4Loopback) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is why the address is read back from the
    // acceptor before connecting.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto listening = connection::ip_socket_address_from(acceptor.local_endpoint());

    auto pair = connect_pair(io, acceptor, listening, connection::from_accepted_tcp);
    expect_working_pair(io, pair);
    EXPECT_EQ(pair.client->peer_address, ConnectionAddress(listening));
    EXPECT_EQ(pair.client->stream.kind(), connection::ConnectionStream::Kind::Tcp);
    EXPECT_EQ(pair.server->stream.kind(), connection::ConnectionStream::Kind::Tcp);
    EXPECT_TRUE(pair.client->local_address.to_string().starts_with("127.0.0.1:"));
    // A plain stream has no certificate to derive a channel binding from.
    EXPECT_EQ(connection::tls_server_end_point(pair.client->stream), std::nullopt);
}

int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    // A failed call leaves -1 behind, which would pass the callers' checks for a nonzero value, so
    // the failure is recorded here.
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// Both ends of a TCP connection carry TCP_NODELAY and keep-alive: the one
// connected and the one accepted.
TEST(Connect, TcpSocketsCarryNoDelayAndKeepAlive) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto listening = connection::ip_socket_address_from(acceptor.local_endpoint());
    auto pair = connect_pair(io, acceptor, listening, connection::from_accepted_tcp);
    ASSERT_TRUE(pair.client.has_value() && pair.server.has_value());
    for (auto* stream : {&pair.client->stream, &pair.server->stream}) {
        // A nonzero value means the option is on; the exact number isn't important.
        EXPECT_NE(option(stream->native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_NE(option(stream->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
    }
}

// An accepted socket moves onto the loop of the task that adopts it, options set.
TEST(Connect, AnAdoptedSocketMovesToTheCallersLoop) {
    // The accepting loop is never run. Only blocking calls use it, so the asynchronous read
    // further down can complete only if the socket has really moved to the serving loop.
    asio::io_context accepting;
    asio::io_context serving;
    asio::ip::tcp::acceptor acceptor(accepting, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(accepting);
    // A blocking connect works before the accept on the same thread, because the system completes
    // the connection and queues it at the listening socket.
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    // The old socket is given up and a new one comes back, bound to the loop that runs the task.
    auto adopted = run(serving, connection::adopt_accepted(std::move(accepted)));
    ASSERT_TRUE(adopted.has_value());
    EXPECT_TRUE(adopted->get_executor() == serving.get_executor());
    EXPECT_NE(option(adopted->native_handle(), IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option(adopted->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
    asio::write(client, asio::buffer("ping", 4));
    const auto received = run(serving, [&]() -> asio::awaitable<std::string> {
        std::array<char, 4> bytes{};
        co_await asio::async_read(*adopted, asio::buffer(bytes), asio::use_awaitable);
        co_return std::string(bytes.data(), 4);
    }());
    EXPECT_EQ(received, "ping");
}

// A plain stream wrapped at its accept moves too, TCP and Unix alike.
TEST(Connect, AnAdoptedUnixStreamMovesToTheCallersLoop) {
    asio::io_context accepting;
    asio::io_context serving;
    Unix::socket client(accepting);
    Unix::socket accepted(accepting);
    // Joins the two sockets directly, without a listener or a path.
    asio::local::connect_pair(client, accepted);
    connection::ConnectionStream stream(std::move(accepted));
    // Unlike adopt_accepted, this changes the stream in place, so the same object is used
    // afterwards.
    ASSERT_TRUE(run(serving, connection::adopt_stream(stream)).has_value());
    EXPECT_TRUE(stream.get_executor() == serving.get_executor());
    EXPECT_EQ(ping_through(client, stream, serving), "ping");
}

// A backend's stream moves between loops again and again (each relay that
// takes it adopts it): it keeps working and keeps its protocol, IPv4 and IPv6.
TEST(Connect, ATcpStreamMovesBetweenLoopsRepeatedly) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        asio::io_context first;
        asio::io_context second;
        boost::system::error_code ec;
        asio::ip::tcp::acceptor acceptor(first);
        const asio::ip::tcp::endpoint endpoint{asio::ip::make_address(host), 0};
        // Opening and binding report through ec instead of throwing, so that a host without IPv6
        // doesn't fail the test.
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor.bind(endpoint, ec);
        }
        if (ec) {
            continue;  // no IPv6 loopback here
        }
        // An acceptor made without an endpoint does not listen by itself; without this call the
        // connect would be refused.
        acceptor.listen();
        asio::ip::tcp::socket client(first);
        client.connect(acceptor.local_endpoint());
        connection::ConnectionStream stream(acceptor.accept());
        // The stream starts on first, then goes to second, first, second and first again, so each
        // loop takes it twice.
        for (int move = 0; move < 4; ++move) {
            asio::io_context& loop = move % 2 == 0 ? second : first;
            ASSERT_TRUE(run(loop, connection::adopt_stream(stream)).has_value());
            ASSERT_TRUE(stream.get_executor() == loop.get_executor());
            // std::get throws if the stream no longer holds a plain TCP socket, which fails the
            // test too.
            auto& tcp = std::get<connection::ConnectionStream::Tcp>(stream.variant());
            EXPECT_EQ(tcp.local_endpoint().protocol(), endpoint.protocol());
            // The client stays on first throughout; its blocking write doesn't care which loop is
            // running.
            EXPECT_EQ(ping_through(client, stream, loop), "ping");
        }
    }
}

TEST(Connect, TcpOverIpv6Loopback) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
        acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
    }
    if (ec) {
        // The skip also returns from the test, so nothing below runs with an acceptor that isn't
        // bound.
        GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    }
    acceptor.listen();
    const auto listening = connection::ip_socket_address_from(acceptor.local_endpoint());
    EXPECT_EQ(ConnectionAddress(listening).to_string(), fmt::format("[::1]:{}", listening.port()));

    auto pair = connect_pair(io, acceptor, listening, connection::from_accepted_tcp);
    expect_working_pair(io, pair);
    EXPECT_TRUE(pair.server->peer_address.to_string().starts_with("[::1]:"));
}

// The client never binds its socket to a path, so its own address is unnamed on both sides, while
// the listening path is known to both.
TEST(Connect, UnixSocketPeersWithoutANameAreUnnamed) {
    asio::io_context io;
    connection_test::TempDir dir;
    const std::string path = dir.file("s.sock");
    Unix::acceptor acceptor(io, Unix::endpoint(path));

    auto pair = connect_pair(io, acceptor, connection::uds_address_from_path(path).value(),
                             connection::from_accepted_unix);
    expect_working_pair(io, pair);
    EXPECT_EQ(pair.client->local_address.to_string(), "[unnamed]");
    EXPECT_EQ(pair.client->peer_address.to_string(), path);
    EXPECT_EQ(pair.server->peer_address.to_string(), "[unnamed]");
    EXPECT_EQ(connection::uds_pathname(*pair.server->peer_address.as_unix()), std::nullopt);
    EXPECT_EQ(pair.server->local_address.to_string(), path);
    EXPECT_EQ(pair.client->stream.kind(), connection::ConnectionStream::Kind::Unix);
}

TEST(Connect, PathWithLeadingZeroByteNamesAnAbstractSocket) {
    asio::io_context io;
    // The process id keeps test runs at the same time apart, since an abstract name isn't tied to
    // a temporary directory.
    const std::string name = fmt::format("tyrn-connection-test-{}", getpid());
    // The NUL is made as a one-character string, because a literal starting with "\0" would
    // convert to an empty string.
    Unix::acceptor acceptor(io, Unix::endpoint(std::string(1, '\0') + name));

    auto pair = connect_pair(io, acceptor, connection::uds_address_from_path(std::string(1, '\0') + name).value(),
                             connection::from_accepted_unix);
    expect_working_pair(io, pair, /*addresses_match=*/false);
    // The client's peer address is the one passed to connect, not one reported by the system, so
    // it still has the name.
    EXPECT_EQ(pair.client->peer_address.debug_string(), fmt::format("\"\\0{}\"", name));
    // Abstract names that the system reports count as no path.
    EXPECT_EQ(pair.server->local_address.to_string(), "[unnamed]");
    EXPECT_EQ(pair.server->peer_address.to_string(), "[unnamed]");
}

TEST(Connect, EndOfStream) {
    asio::io_context io;
    connection_test::TempDir dir;
    const std::string path = dir.file("s.sock");
    Unix::acceptor acceptor(io, Unix::endpoint(path));
    auto pair = connect_pair(io, acceptor, connection::uds_address_from_path(path).value(),
                             connection::from_accepted_unix);
    ASSERT_TRUE(pair.client && pair.server);

    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await pair.client->stream.write_all(asio::buffer("ab", 2)));
        // Ends the sending direction after the two bytes, so the server reads "ab" and then the
        // end.
        EXPECT_TRUE(co_await pair.client->stream.shutdown());
        std::array<char, 4> buffer{};
        // Two bytes came before the end: reading four ends early.
        const auto exact = co_await pair.server->stream.read_exact(asio::buffer(buffer));
        // ASSERT macros contain a plain return, which a coroutine doesn't allow, so an EXPECT is
        // followed by an if.
        EXPECT_FALSE(exact.has_value());
        if (!exact) {
            EXPECT_EQ(exact.error().kind(), errors::IoError::Kind::UnexpectedEof);
            EXPECT_EQ(exact.error().message(), "early eof");
        }
        // The short read has used up the two bytes, so this one meets the end itself, which is a
        // success with a count of 0 and not an error.
        const auto some = co_await pair.server->stream.read_some(asio::buffer(buffer));
        EXPECT_EQ(some, std::size_t{0});
    }());
}

// Plain streams try each read and write at once before they wait: a write
// far larger than the socket buffers waits for room again and again, and a
// peer that resets the connection fails the read with its error.
TEST(Connect, APlainStreamWaitsWhenTheSocketHasNoRoomOrNoBytes) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto listening = connection::ip_socket_address_from(acceptor.local_endpoint());
    auto pair = connect_pair(io, acceptor, listening, connection::from_accepted_tcp);
    ASSERT_TRUE(pair.client && pair.server);

    // 16 MiB, far more than the socket buffers hold, so the write can't finish before the other
    // side reads.
    std::string sent(16 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The pattern repeats every 23 bytes, which doesn't divide the read size of 4096: since
        // 4096 is 178 times 23 plus 2, a lost or doubled full piece would shift the letters by two
        // and show in the comparison.
        sent[i] = static_cast<char>('a' + i % 23);
    }
    std::string received;
    bool written = false;
    // The writer has to run beside the reader on the same loop. Awaited alone first, it would wait
    // forever for room.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            written = (co_await pair.client->stream.write_all(asio::buffer(sent))).has_value();
        },
        asio::detached);
    run(io, [&]() -> asio::awaitable<void> {
        std::array<char, 4096> piece{};
        while (received.size() < sent.size()) {
            auto some = co_await pair.server->stream.read_some(asio::buffer(piece));
            // Zero means the end of the stream; without this check an early end would keep the
            // loop running forever.
            if (!some || *some == 0) {
                ADD_FAILURE() << "the stream ended after " << received.size() << " bytes";
                co_return;
            }
            received.append(piece.data(), *some);
        }
    }());
    EXPECT_TRUE(written);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, 16 MiB each, on a
    // mismatch.
    EXPECT_TRUE(received == sent);

    // A reset instead of an orderly end: the reader sees the error.
    ::linger abort_at_close{1, 0};
    ::setsockopt(pair.client->stream.native_handle(), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof(abort_at_close));
    // Linger switched on with a time of zero makes close send a reset. After a normal close the
    // reader would get a count of 0 and no error.
    pair.client->stream.close();
    run(io, [&]() -> asio::awaitable<void> {
        std::array<char, 16> piece{};
        auto some = co_await pair.server->stream.read_some(asio::buffer(piece));
        EXPECT_FALSE(some.has_value());
        if (!some) {
            EXPECT_EQ(some.error().kind(), errors::IoError::Kind::ConnectionReset);
        }
    }());
}

TEST(Connect, RefusedTcpPortFailsWithEstablish) {
    asio::io_context io;
    // A port that was just free: bind, note it, close.
    std::uint16_t port = 0;
    {
        // The inner block closes this acceptor at its end, so nothing listens on the port when
        // connect tries it.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    const auto address = connection::IpSocketAddress::v4({127, 0, 0, 1}, port);

    const auto result = run(io, connection::connect(address));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::Establish);
    // The error carries the address that was tried next to the system's error, and the chain text
    // is built from the two.
    EXPECT_EQ(result.error().get_if<Error::Establish>()->address, ConnectionAddress(address));
    EXPECT_EQ(result.error().get_if<Error::Establish>()->source.kind(), errors::IoError::Kind::ConnectionRefused);
    EXPECT_EQ(errors::chain_text(result.error()),
              fmt::format("Failed to establish connection to 127.0.0.1:{}\nCaused by:\n"
                          "  -> Connection refused (os error 111)",
                          port));
}

TEST(Connect, MissingUnixPathFailsWithEstablish) {
    asio::io_context io;
    connection_test::TempDir dir;
    // The directory exists and only the socket file doesn't, so the system answers with error 2.
    const std::string path = dir.file("absent.sock");
    const auto result = run(io, connection::connect(connection::uds_address_from_path(path).value()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        errors::chain_text(result.error()),
        fmt::format("Failed to establish connection to {}\nCaused by:\n  -> No such file or directory (os error 2)",
                    path));
}

// No listener is needed: an unnamed address leaves nothing to connect to, and it has its own error
// kind instead of Establish.
TEST(Connect, UnnamedAddressFailsAtOnce) {
    asio::io_context io;
    const auto result = run(io, connection::connect(connection::UnixAddress()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::ConnectToUnnamed);
    EXPECT_EQ(errors::chain_text(result.error()), "Tried to connect to a unix socket using `unnamed` address");
}

TEST(Connect, LogsTheAddressAtDebugLevel) {
    // The capture has to exist before connect is called, and at Debug level, or the line would not
    // be recorded.
    logging::LogCapture capture(logging::Level::Debug);
    const auto& sink = capture.sink();
    asio::io_context io;
    // The result is ignored on purpose: the connect fails, yet the attempt is still logged, and as
    // exactly one line.
    run(io, connection::connect(connection::UnixAddress()));
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"[DEBUG] [connection] Connecting to [unnamed]\n"}));
}

TEST(FromAccepted, UnixPathOf108BytesIsRefused) {
    // The system accepts a path that fills the whole path area without a
    // closing NUL; an address here holds at most 107 bytes.
    asio::io_context io;
    connection_test::TempDir dir;
    std::string path = dir.file("");
    // Pads the file name with "p" up to exactly 108 bytes. The directory's own path must be
    // shorter than that, or it would be cut.
    path.resize(108, 'p');

    // The socket is made and bound with system calls because asio's Unix endpoint refuses a path
    // of 108 bytes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un raw{};
    raw.sun_family = AF_UNIX;
    std::memcpy(raw.sun_path, path.data(), 108);
    // The full size, 2 family bytes plus 108 path bytes, tells the system where the path ends, as
    // there is no NUL to mark it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&raw), sizeof raw), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The acceptor takes over the descriptor and closes it.
    Unix::acceptor acceptor(io, Unix(), fd);

    // The client connects through a shorter relative path: a link in the directory.
    const std::string link = dir.file("l");
    std::filesystem::create_symlink(path, link);
    Unix::socket client(io);
    client.connect(Unix::endpoint(link));
    Unix::socket accepted = acceptor.accept();

    // The client has no name, so the address that is too long is the accepted socket's local one,
    // inherited from the listener.
    const auto result = connection::from_accepted_unix(std::move(accepted));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::IncorrectUnixSocketAddress);
    EXPECT_EQ(errors::chain_text(result.error()),
              "Incorrect unix socket address provided\nCaused by:\n  -> Address is too long: 108 > 107");
}

TEST(FromAccepted, UnconnectedSocketHasNoPeerAddress) {
    asio::io_context io;
    // The protocol argument opens the socket, so asking for its peer fails with "not connected"
    // (107) and not with a bad descriptor.
    asio::ip::tcp::socket socket(io, asio::ip::tcp::v4());
    const auto result = connection::from_accepted_tcp(std::move(socket));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(errors::chain_text(result.error()),
              "Can't fetch peer address\nCaused by:\n  -> Transport endpoint is not connected (os error 107)");
}

}  // namespace
