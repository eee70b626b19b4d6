// Waits for a readable socket on the runtime's reactor, which keeps a
// socket's registration across waits once a read drained it (a read through
// the reactor, or the runtime's read that does not wait): each wait must
// still end when bytes come, whatever happened to the socket or to the last
// wait before it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/socket_move.hpp"
#include "runtime/socket_read.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace runtime_test;

// A wait that never ends within this has lost its wake-up.
constexpr auto wake_bound = std::chrono::seconds(10);
// Long enough for a wrongly woken wait to show.
constexpr auto quiet_period = std::chrono::milliseconds(50);

// A loopback TCP connection: `near` on the caller's loop, `far` written to
// directly.
struct Connection {
    tcp::socket near;
    tcp::socket far;
};

Connection connect_pair(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(executor);
    far.connect(acceptor.local_endpoint());
    tcp::socket near = acceptor.accept();
    return Connection{std::move(near), std::move(far)};
}

void send_text(tcp::socket& to, const std::string& text) {
    ASSERT_EQ(::send(to.native_handle(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// How a test reads what came: both leave the socket drained for the reactor.
enum class Drain {
    ThroughTheReactor,  // async_read_some with a buffer larger than what is there
    ReadNow,            // runtime::receive_now, after a wait when nothing is there yet
};

constexpr Drain drains[] = {Drain::ThroughTheReactor, Drain::ReadNow};

// Reads what is there, with a buffer larger than it: the read runs short.
awaitable<std::string> drain(tcp::socket& socket, Drain how = Drain::ThroughTheReactor) {
    std::string buffer(4096, '\0');
    std::size_t n = 0;
    if (how == Drain::ThroughTheReactor) {
        n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    } else {
        for (;;) {
            boost::system::error_code ec;
            n = runtime::receive_now(socket, asio::buffer(buffer), ec);
            if (ec != asio::error::would_block) {
                break;
            }
            co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        }
    }
    buffer.resize(n);
    co_return buffer;
}

// Waits for `socket` to be readable from a task of its own on the socket's
// worker; `woken` is set when the wait ends without an error.
runtime::JoinHandle<void> wait_in_task(tcp::socket& socket, std::shared_ptr<std::atomic<bool>> woken) {
    return runtime::spawn([&socket, woken]() -> awaitable<void> {
        co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        woken->store(true);
    });
}

// True when a wait started now ends once `text` is sent, and not before.
awaitable<bool> wakes_for(tcp::socket& socket, tcp::socket& far, const std::string& text) {
    auto woken = std::make_shared<std::atomic<bool>>(false);
    auto waiter = wait_in_task(socket, woken);
    co_await runtime::sleep(quiet_period);
    const bool early = woken->load();
    send_text(far, text);
    const bool ended = co_await eventually([&] { return woken->load(); }, wake_bound);
    waiter.abort();
    (void)co_await waiter.join();
    co_return !early && ended;
}

TEST(SocketWaitTest, AWaitAfterADrainingReadEndsWhenBytesCome) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto pair = connect_pair(co_await asio::this_coro::executor);
        bool all = true;
        for (const Drain how : drains) {
            for (int round = 0; round < 20; ++round) {
                all = all && co_await wakes_for(pair.near, pair.far, "ping");
                all = all && (co_await drain(pair.near, how)) == "ping";
            }
        }
        co_return all;
    });
    EXPECT_TRUE(result.value());
}

// The reactor's own view of a socket, asked without a system call: nothing
// to read only between a drained read and the next edge the loop sees; the
// end of the stream and a closed socket always count as input.
TEST(SocketWaitTest, MayHaveInputIsFalseOnlyFromADrainUntilTheLoopSeesAnEdge) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<std::string> {
        auto pair = connect_pair(co_await asio::this_coro::executor);
        std::string seen;
        auto look = [&](char label) {
            seen += label;
            seen += runtime::may_have_input(pair.near) ? '1' : '0';
        };
        send_text(pair.far, "first");
        co_await runtime::sleep(quiet_period);  // the loop sees the edge
        look('a');
        char buffer[64];
        boost::system::error_code ec;
        if (runtime::receive_now(pair.near, asio::buffer(buffer), ec) != 5 || ec) {
            co_return "short read failed";
        }
        look('b');  // drained by a short read
        (void)runtime::receive_now(pair.near, asio::buffer(buffer), ec);
        look('c');  // found nothing: still drained
        send_text(pair.far, "0123456789");
        co_await runtime::sleep(quiet_period);
        look('d');
        if (runtime::receive_now(pair.near, asio::buffer(buffer, 4), ec) != 4 || ec) {
            co_return "partial read failed";
        }
        look('e');  // bytes left behind
        if (runtime::receive_now(pair.near, asio::buffer(buffer), ec) != 6 || ec) {
            co_return "rest not read";
        }
        look('f');  // the rest taken, with room to spare
        pair.far.shutdown(tcp::socket::shutdown_send);
        co_await runtime::sleep(quiet_period);
        look('g');
        if (runtime::receive_now(pair.near, asio::buffer(buffer), ec) != 0 || ec) {
            co_return "end of stream not read";
        }
        look('h');  // the end of stream stays to be seen
        pair.near.close();
        look('i');
        co_return seen;
    });
    EXPECT_EQ(result.value(), "a1b0c0d1e1f0g1h1i1");
}

// What happened on the socket between the last drained read and the wait.
enum class Before {
    BytesCameFirst,       // the peer wrote before the wait began, nobody read
    ReadOutsideTheWait,   // a queued wait's bytes were taken by a plain recv before the loop saw them
    PartialRead,          // the last read filled its buffer and left bytes behind
    EndOfStreamRead,      // a read saw the peer's end of stream
    ReadNowRanShort,      // receive_now took what was there, with room to spare
    ReadNowFoundNothing,  // receive_now found the socket empty
    SpuriousWake,         // a wait ended, a plain recv took its bytes, receive_now found nothing
    ReadNowPartial,       // receive_now filled its buffer and left bytes behind
    ReadNowEndOfStream,   // receive_now saw the peer's end of stream
};

struct BeforeCase {
    const char* name;
    Before before;
};

class SocketWaitAfter : public ::testing::TestWithParam<BeforeCase> {};

TEST_P(SocketWaitAfter, TheNextWaitEndsWhenTheSocketIsReadable) {
    runtime::Runtime rt(2);
    const Before before = GetParam().before;
    auto result = rt.block_on([before]() -> awaitable<bool> {
        auto pair = connect_pair(co_await asio::this_coro::executor);
        send_text(pair.far, "first");
        if ((co_await drain(pair.near)) != "first") {
            co_return false;
        }
        switch (before) {
            case Before::BytesCameFirst: {
                send_text(pair.far, "early");
                co_await runtime::sleep(quiet_period);  // the loop sees the edge with no wait queued
                auto woken = std::make_shared<std::atomic<bool>>(false);
                auto waiter = wait_in_task(pair.near, woken);
                co_return co_await eventually([&] { return woken->load(); }, wake_bound);
            }
            case Before::ReadOutsideTheWait: {
                // A wait queued while drained, whose bytes a plain recv takes
                // before the loop sees them: it goes on waiting, and it and the
                // next wait end for the next bytes, not before.
                auto woken = std::make_shared<std::atomic<bool>>(false);
                pair.near.async_wait(tcp::socket::wait_read, [woken](auto) { woken->store(true); });
                send_text(pair.far, "taken");
                char taken[16];
                if (::recv(pair.near.native_handle(), taken, sizeof taken, MSG_DONTWAIT) != 5) {
                    co_return false;
                }
                const bool next_woke = co_await wakes_for(pair.near, pair.far, "next");
                co_return next_woke&& co_await eventually([&] { return woken->load(); }, wake_bound);
            }
            case Before::PartialRead: {
                send_text(pair.far, "0123456789");
                co_await runtime::sleep(quiet_period);
                char part[4];
                co_await asio::async_read(pair.near, asio::buffer(part), asio::use_awaitable);
                auto woken = std::make_shared<std::atomic<bool>>(false);
                auto waiter = wait_in_task(pair.near, woken);
                co_return co_await eventually([&] { return woken->load(); }, wake_bound);
            }
            case Before::EndOfStreamRead: {
                pair.far.shutdown(tcp::socket::shutdown_send);
                char byte;
                const auto [code, n] = co_await pair.near.async_read_some(asio::buffer(&byte, 1),
                                                                          asio::as_tuple(asio::use_awaitable));
                if (code != asio::error::eof) {
                    co_return false;
                }
                auto woken = std::make_shared<std::atomic<bool>>(false);
                auto waiter = wait_in_task(pair.near, woken);
                co_return co_await eventually([&] { return woken->load(); }, wake_bound);
            }
            case Before::ReadNowRanShort: {
                send_text(pair.far, "short");
                const bool read = (co_await drain(pair.near, Drain::ReadNow)) == "short";
                co_return read&& co_await wakes_for(pair.near, pair.far, "after");
            }
            case Before::ReadNowFoundNothing: {
                char byte;
                boost::system::error_code ec;
                (void)runtime::receive_now(pair.near, asio::buffer(&byte, 1), ec);
                co_return ec == asio::error::would_block&& co_await wakes_for(pair.near, pair.far, "after");
            }
            case Before::SpuriousWake: {
                send_text(pair.far, "stolen");
                co_await pair.near.async_wait(tcp::socket::wait_read, asio::use_awaitable);
                char taken[16];
                if (::recv(pair.near.native_handle(), taken, sizeof taken, MSG_DONTWAIT) != 6) {
                    co_return false;
                }
                boost::system::error_code ec;
                (void)runtime::receive_now(pair.near, asio::buffer(taken), ec);
                co_return ec == asio::error::would_block&& co_await wakes_for(pair.near, pair.far, "after");
            }
            case Before::ReadNowPartial: {
                send_text(pair.far, "0123456789");
                co_await pair.near.async_wait(tcp::socket::wait_read, asio::use_awaitable);
                char part[4];
                boost::system::error_code ec;
                if (runtime::receive_now(pair.near, asio::buffer(part), ec) != sizeof part || ec) {
                    co_return false;
                }
                auto woken = std::make_shared<std::atomic<bool>>(false);
                auto waiter = wait_in_task(pair.near, woken);
                co_return co_await eventually([&] { return woken->load(); }, wake_bound);
            }
            case Before::ReadNowEndOfStream: {
                pair.far.shutdown(tcp::socket::shutdown_send);
                co_await pair.near.async_wait(tcp::socket::wait_read, asio::use_awaitable);
                char byte;
                boost::system::error_code ec;
                if (runtime::receive_now(pair.near, asio::buffer(&byte, 1), ec) != 0 || ec) {
                    co_return false;
                }
                auto woken = std::make_shared<std::atomic<bool>>(false);
                auto waiter = wait_in_task(pair.near, woken);
                co_return co_await eventually([&] { return woken->load(); }, wake_bound);
            }
        }
        co_return false;
    });
    EXPECT_TRUE(result.value());
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketWaitAfter,
                         ::testing::Values(BeforeCase{"BytesCameFirst", Before::BytesCameFirst},
                                           BeforeCase{"ReadOutsideTheWait", Before::ReadOutsideTheWait},
                                           BeforeCase{"PartialRead", Before::PartialRead},
                                           BeforeCase{"EndOfStreamRead", Before::EndOfStreamRead},
                                           BeforeCase{"ReadNowRanShort", Before::ReadNowRanShort},
                                           BeforeCase{"ReadNowFoundNothing", Before::ReadNowFoundNothing},
                                           BeforeCase{"SpuriousWake", Before::SpuriousWake},
                                           BeforeCase{"ReadNowPartial", Before::ReadNowPartial},
                                           BeforeCase{"ReadNowEndOfStream", Before::ReadNowEndOfStream}),
                         [](const auto& info) { return std::string(info.param.name); });

// A task aborted while it waits takes its wait with it; a wait of another
// task on the same socket still wakes, whether the bytes came before the
// abort was handled or after.
TEST(SocketWaitTest, AWaitAfterAnAbortedWaitStillWakes) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto pair = connect_pair(co_await asio::this_coro::executor);
        bool all = true;
        for (const auto& [how, bytes_before_abort] :
             {std::pair{Drain::ThroughTheReactor, false}, std::pair{Drain::ThroughTheReactor, true},
              std::pair{Drain::ReadNow, false}, std::pair{Drain::ReadNow, true}}) {
            send_text(pair.far, "x");
            all = all && (co_await drain(pair.near, how)) == "x";
            auto first = std::make_shared<std::atomic<bool>>(false);
            auto aborted = wait_in_task(pair.near, first);
            co_await runtime::sleep(quiet_period);
            if (bytes_before_abort) {
                send_text(pair.far, "y");
                aborted.abort();
                (void)co_await aborted.join();
                all = all && (co_await drain(pair.near, how)) == "y";
            } else {
                aborted.abort();
                (void)co_await aborted.join();
            }
            all = all && !first->load() && co_await wakes_for(pair.near, pair.far, "z");
            all = all && (co_await drain(pair.near, how)) == "z";
        }
        co_return all;
    });
    EXPECT_TRUE(result.value());
}

// A socket drained on one worker and then moved to another (as a backend
// moves to the worker of the session that takes it) wakes its waiter there,
// for bytes that came before the move and for bytes that come after.
TEST(SocketWaitTest, ASocketMovedToAnotherWorkerWakesItsWaiterThere) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        auto pair = connect_pair(co_await asio::this_coro::executor);
        const auto home = runtime::Runtime::current_worker_index();
        bool all = true;
        for (const auto& [how, bytes_before_move] :
             {std::pair{Drain::ThroughTheReactor, false}, std::pair{Drain::ThroughTheReactor, true},
              std::pair{Drain::ReadNow, false}, std::pair{Drain::ReadNow, true}}) {
            send_text(pair.far, "a");
            all = all && (co_await drain(pair.near, how)) == "a";
            if (bytes_before_move) {
                send_text(pair.far, "b");
            }
            // Spread in turn over two workers: at most a second spawn lands
            // on the other one.
            std::optional<bool> outcome;
            for (int attempt = 0; attempt < 4 && !outcome; ++attempt) {
                auto moved = runtime::spawn_balanced(
                    [&pair, home, how, bytes_before_move]() -> awaitable<std::optional<bool>> {
                        if (runtime::Runtime::current_worker_index() == home) {
                            co_return std::nullopt;
                        }
                        tcp::socket there(co_await asio::this_coro::executor);
                        there.assign(tcp::v4(), pair.near.release());
                        bool ok = true;
                        if (bytes_before_move) {
                            co_await there.async_wait(tcp::socket::wait_read, asio::use_awaitable);
                            ok = (co_await drain(there, how)) == "b";
                        }
                        ok = ok && co_await wakes_for(there, pair.far, "c");
                        ok = ok && (co_await drain(there, how)) == "c";
                        pair.near = tcp::socket(pair.far.get_executor());
                        pair.near.assign(tcp::v4(), there.release());
                        co_return ok;
                    });
                auto joined = co_await moved.join();
                if (!joined.has_value()) {
                    co_return false;
                }
                outcome = *joined;
            }
            all = all && outcome.value_or(false);
        }
        co_return all;
    });
    EXPECT_TRUE(result.value());
}

// A socket moved to another worker's loop with runtime::move_socket knows
// there, as it did before, that its descriptor is non-blocking (asio set the
// mode for its first operation, or its user did): the next operation has
// no mode to set again, and the socket still reads, waits and writes there.
// On its own loop already, it is left as it is.
TEST(SocketWaitTest, AMovedSocketKeepsItsNonBlockingMode) {
    runtime::Runtime rt(2);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        const auto home = runtime::Runtime::current_worker_index();
        bool all = true;
        for (const bool set_by_user : {false, true}) {
            auto pair = connect_pair(executor);
            if (set_by_user) {
                pair.near.non_blocking(true);
            }
            send_text(pair.far, "a");
            all = all && (co_await drain(pair.near)) == "a";
            // What asio knows: the mode it set itself, or the user's.
            const std::pair known{pair.near.native_non_blocking(), pair.near.non_blocking()};
            const int handle = pair.near.native_handle();
            boost::system::error_code ec;
            runtime::move_socket(pair.near, executor, tcp::v4(), ec);
            all = all && !ec && pair.near.native_handle() == handle;
            std::optional<bool> outcome;
            for (int attempt = 0; attempt < 4 && !outcome; ++attempt) {
                auto moved = runtime::spawn_balanced([&pair, home, known]() -> awaitable<std::optional<bool>> {
                    if (runtime::Runtime::current_worker_index() == home) {
                        co_return std::nullopt;
                    }
                    boost::system::error_code ec;
                    runtime::move_socket(pair.near, co_await asio::this_coro::executor, tcp::v4(), ec);
                    const int flags = ::fcntl(pair.near.native_handle(), F_GETFL);
                    bool ok = !ec && (flags & O_NONBLOCK) != 0 &&
                              std::pair{pair.near.native_non_blocking(), pair.near.non_blocking()} == known;
                    ok = ok && co_await wakes_for(pair.near, pair.far, "b");
                    ok = ok && (co_await drain(pair.near)) == "b";
                    const std::string reply = "c";
                    ok = ok && co_await asio::async_write(pair.near, asio::buffer(reply), asio::use_awaitable) == 1;
                    co_return ok;
                });
                auto joined = co_await moved.join();
                if (!joined.has_value()) {
                    co_return false;
                }
                outcome = *joined;
            }
            char back = 0;
            all = all && known.first != set_by_user && known.second == set_by_user && outcome.value_or(false) &&
                  ::recv(pair.far.native_handle(), &back, 1, 0) == 1 && back == 'c';
        }
        co_return all;
    });
    EXPECT_TRUE(result.value());
}

// A socket closed after a drained read, and a new one given the same
// descriptor number: the new socket's waits wake for its own bytes.
TEST(SocketWaitTest, ANewSocketOnAClosedSocketsNumberWakesItsWaiter) {
    for (const Drain how : drains) {
        runtime::Runtime rt(2);
        auto result = rt.block_on([how]() -> awaitable<bool> {
            const auto executor = co_await asio::this_coro::executor;
            auto old_pair = connect_pair(executor);
            send_text(old_pair.far, "old");
            if ((co_await drain(old_pair.near, how)) != "old") {
                co_return false;
            }
            auto new_pair = connect_pair(executor);
            send_text(new_pair.far, "pending");
            // Give the new connection the old number, while bytes wait on it.
            const int number = old_pair.near.native_handle();
            old_pair.near.close();
            if (::dup2(new_pair.near.native_handle(), number) != number) {
                co_return false;
            }
            new_pair.near.close();
            tcp::socket reopened(executor);
            reopened.assign(tcp::v4(), number);
            co_await reopened.async_wait(tcp::socket::wait_read, asio::use_awaitable);
            bool ok = (co_await drain(reopened, how)) == "pending";
            ok = ok && co_await wakes_for(reopened, new_pair.far, "fresh");
            co_return ok && (co_await drain(reopened, how)) == "fresh";
        });
        EXPECT_TRUE(result.value());
    }
}

// A socket registered anew while bytes wait on it (as after a move to another
// loop): a read through the reactor, with no wait before it, still gets them.
TEST(SocketWaitTest, ANewRegistrationReadsBytesAlreadyThere) {
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        auto pair = connect_pair(executor);
        send_text(pair.far, "waiting");
        co_await runtime::sleep(quiet_period);
        tcp::socket registered(executor);
        registered.assign(tcp::v4(), pair.near.release());
        auto got = std::make_shared<std::string>();
        auto reader = runtime::spawn([&registered, got]() -> awaitable<void> { *got = co_await drain(registered); });
        const bool read = co_await eventually([&] { return *got == "waiting"; }, wake_bound);
        reader.abort();
        (void)co_await reader.join();
        co_return read&& co_await wakes_for(registered, pair.far, "later");
    });
    EXPECT_TRUE(result.value());
}

// A datagram read that runs short leaves the next datagram queued: the wait
// after it still ends at once for that datagram.
TEST(SocketWaitTest, AShortDatagramReadLeavesTheNextOneToWakeTheWait) {
    runtime::Runtime rt(1);
    auto result = rt.block_on([]() -> awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        using asio::ip::udp;
        udp::socket near(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        udp::socket far(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        far.send_to(asio::buffer(std::string("one")), near.local_endpoint());
        far.send_to(asio::buffer(std::string("two")), near.local_endpoint());
        co_await near.async_wait(udp::socket::wait_read, asio::use_awaitable);
        char buffer[64];
        boost::system::error_code ec;
        if (runtime::receive_now(near, asio::buffer(buffer), ec) != 3 || ec) {
            co_return false;
        }
        auto woken = std::make_shared<std::atomic<bool>>(false);
        auto waiter = runtime::spawn([&near, woken]() -> awaitable<void> {
            co_await near.async_wait(udp::socket::wait_read, asio::use_awaitable);
            woken->store(true);
        });
        const bool ended = co_await eventually([&] { return woken->load(); }, wake_bound);
        waiter.abort();
        (void)co_await waiter.join();
        co_return ended&& runtime::receive_now(near, asio::buffer(buffer), ec) == 3 && !ec;
    });
    EXPECT_TRUE(result.value());
}

}  // namespace
