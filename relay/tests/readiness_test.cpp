// The stream readiness source over a loopback connection: bytes already
// waiting, bytes that come during the wait and the peer's end each win a
// select, with and without the first look; the bytes stay unread. A wait
// that goes on after a lost select serves the next one.
#include "relay/readiness.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using relay::FirstLook;
using namespace std::chrono_literals;

// What the peer does around the select.
enum class Peer {
    SentBefore,   // bytes sent, and the reactor turned since, before the select
    SendsDuring,  // bytes sent while the select waits
    Closes,       // the peer ends the stream while the select waits
};

struct Case {
    const char* name;
    FirstLook look;
    Peer peer;
};

std::string look_name(FirstLook look) { return look == FirstLook::AskFirst ? "AskFirst" : "WaitOnly"; }

class Readiness : public testing::TestWithParam<Case> {};

// The select's winner (0: the stream, 1: the time limit) and what the
// stream then reads. (A wait may also end without bytes, as the socket's
// readiness may be reported more than once: the relay's read that follows
// then waits for them, so no case here expects the time limit to win.)
struct Outcome {
    std::size_t winner = 99;
    std::string read;
};

// A loopback connection: the peer's socket and our side as a stream.
asio::awaitable<std::pair<tcp::socket, connection::ConnectionStream>> loopback_pair() {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(executor);
    co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    connection::ConnectionStream stream(co_await acceptor.async_accept(asio::use_awaitable));
    co_return std::pair{std::move(peer), std::move(stream)};
}

// What one read of the stream gives (empty at its end or on an error).
asio::awaitable<std::string> read_waiting(connection::ConnectionStream& stream) {
    std::string bytes(16, '\0');
    auto read = co_await stream.read_some(asio::buffer(bytes));
    co_return read ? bytes.substr(0, *read) : std::string();
}

TEST_P(Readiness, WinsWhenTheStreamHasSomethingToRead) {
    const Case& c = GetParam();
    runtime::Runtime rt(1);
    auto finished = rt.block_on([&]() -> asio::awaitable<Outcome> {
        auto [peer, stream] = co_await loopback_pair();

        // A first exchange leaves the socket read dry, as the relay leaves it.
        co_await asio::async_write(peer, asio::buffer(std::string("first")), asio::use_awaitable);
        std::string first(5, '\0');
        auto read_first = co_await stream.read_exact(asio::buffer(first));
        EXPECT_TRUE(read_first.has_value());

        if (c.peer == Peer::SentBefore) {
            co_await asio::async_write(peer, asio::buffer(std::string("next")), asio::use_awaitable);
            // The reactor sees the bytes arrive while nothing waits for them.
            co_await runtime::sleep(20ms);
        }
        runtime::JoinHandle<void> later;
        if (c.peer == Peer::SendsDuring || c.peer == Peer::Closes) {
            later = runtime::spawn([](tcp::socket& socket, Peer what) -> asio::awaitable<void> {
                co_await runtime::sleep(20ms);
                if (what == Peer::Closes) {
                    socket.close();
                    co_return;
                }
                co_await asio::async_write(socket, asio::buffer(std::string("next")), asio::use_awaitable);
            }(peer, c.peer));
        }

        Outcome result;
        {
            relay::StreamReadable input(stream, c.look);
            auto ready = co_await runtime::select(input, runtime::Sleep(10s));
            result.winner = ready.index();
            if (ready.index() == 0) {
                EXPECT_TRUE(std::get<0>(ready).has_value());
            }
        }
        if (later.valid()) {
            co_await later.join();
        }
        if (result.winner == 0) {
            result.read = co_await read_waiting(stream);
        }
        co_return result;
    });
    ASSERT_TRUE(finished.has_value());
    const Outcome& outcome = *finished;

    EXPECT_EQ(outcome.winner, 0u) << look_name(c.look);
    const std::string expected_read = c.peer == Peer::Closes ? "" : "next";
    EXPECT_EQ(outcome.read, expected_read) << look_name(c.look);
}

INSTANTIATE_TEST_SUITE_P(Table, Readiness,
                         testing::Values(Case{"ask_first_bytes_waiting", FirstLook::AskFirst, Peer::SentBefore},
                                         Case{"wait_only_bytes_waiting", FirstLook::WaitOnly, Peer::SentBefore},
                                         Case{"ask_first_bytes_during", FirstLook::AskFirst, Peer::SendsDuring},
                                         Case{"wait_only_bytes_during", FirstLook::WaitOnly, Peer::SendsDuring},
                                         Case{"ask_first_peer_closes", FirstLook::AskFirst, Peer::Closes},
                                         Case{"wait_only_peer_closes", FirstLook::WaitOnly, Peer::Closes}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A source made with KeepWaiting that loses a select goes on waiting: bytes
// that come before the next select complete that wait, and the next select
// over the same source finds them.
TEST(Readiness, KeepsWaitingAfterALostSelect) {
    runtime::Runtime rt(1);
    auto finished = rt.block_on([&]() -> asio::awaitable<Outcome> {
        auto [peer, stream] = co_await loopback_pair();

        Outcome result;
        relay::StreamReadable input(stream, FirstLook::WaitOnly, relay::AfterSelect::KeepWaiting);
        auto lost = co_await runtime::select(input, runtime::Sleep(10ms));
        EXPECT_EQ(lost.index(), 1u);
        co_await asio::async_write(peer, asio::buffer(std::string("next")), asio::use_awaitable);
        // The wait completes while no select runs.
        co_await runtime::sleep(20ms);
        auto ready = co_await runtime::select(input, runtime::Sleep(10s));
        result.winner = ready.index();
        if (ready.index() == 0) {
            EXPECT_TRUE(std::get<0>(ready).has_value());
            result.read = co_await read_waiting(stream);
        }
        co_return result;
    });
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->winner, 0u);
    EXPECT_EQ(finished->read, "next");
}

}  // namespace
