/*
 * Checks what a requester gets from the pool and what goes back to it, without starting a pool.
 * The tests hold both ends of the put-back channel themselves, let a backend handle or a reply
 * wait go out of scope in an inner block, and then read what its destructor sent. Reading with
 * try_recv does not wait, so the message must already be there when the block ends. The remaining
 * tests pin the texts of the errors and the behaviour of a handle that has no pool.
 */
#include "servers_pool/pool/pool_handle.hpp"

#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "errors/error_chain.hpp"
#include "runtime/runtime.hpp"

namespace servers_pool::pool {
namespace {

using namespace std::chrono_literals;

// Each error prints its own message first and its source as a cause. The debug form instead nests
// the source by type and field name.
TEST(ObtainError, Texts) {
    ObtainError timeout = ObtainTimeout{runtime::Elapsed(), 5s};
    EXPECT_EQ(fmt::format("{}", errors::ErrorChain{timeout}),
              "Timeout 5s expired\nCaused by:\n  -> deadline has elapsed");
    ObtainError no_such = NoSuchBackend{
        NoBackendForUserDb(server::make_shared_text("bob"), server::make_shared_text("x"))};
    EXPECT_EQ(fmt::format("{}", errors::ErrorChain{no_such}),
              "No backend for requested user and database\nCaused by:\n  -> No backend with such user name bob and "
              "database x");
    EXPECT_EQ(no_such.debug_string(),
              "NoSuchBackend { source: NoBackendForUserDb { username: \"bob\", database: \"x\" } }");
    EXPECT_EQ(ObtainError(Unavailable{}).message(), "No backend is available");
}

// The largest unit that gives at least one whole is chosen, and the fraction keeps only the digits
// it needs: 1500ms is 1.5s, while 250ms stays in milliseconds. Zero falls through to nanoseconds,
// and 1s + 1ns needs all nine decimals.
TEST(ObtainError, ShortDurationForm) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {5s, "5s"},          {1500ms, "1.5s"}, {250ms, "250ms"}, {1001ms, "1.001s"},
        {12500ns, "12.5µs"}, {0ns, "0ns"},     {7ns, "7ns"},     {1s + 1ns, "1.000000001s"},
    };
    for (const auto& [duration, text] : cases) {
        EXPECT_EQ(debug_duration(duration), text);
    }
}

// The pool learns the state of a returned backend only from the marks in this message, so each has
// to survive the destructor.
TEST(PooledBackend, DropSendsTheMarks) {
    testing::BackendFixture backends;
    auto [put_tx, put_rx] = runtime::mpsc::unbounded<PutBackend>();
    struct Case {
        std::uint64_t owed;
        bool needs_reset;
        bool request_running;
        bool expect_running;
    };
    // The second row owes two ReadyForQuery messages while its own flag is false, and is still
    // expected back as running: unread answers count as a running request. The third row gets
    // there by the flag alone, and a needed reset does not by itself mean running.
    const Case cases[] = {
        {0, false, false, false}, {2, false, false, true}, {0, true, true, true}, {0, true, false, false}};
    for (const auto& c : cases) {
        {
            PooledBackend pooled(backends.make_box(), put_tx, false, BackendRole::Master);
            pooled.owed_ready_for_query = c.owed;
            pooled.needs_reset = c.needs_reset;
            pooled.request_running = c.request_running;
        }
        auto put = put_rx.try_recv();
        ASSERT_TRUE(put.has_value());
        EXPECT_EQ(put->needs_reset, c.needs_reset);
        EXPECT_EQ(put->request_running, c.expect_running);
        // Neither a reset nor a running request asks for closing; that takes a report that the
        // server is down, as in the next test.
        EXPECT_FALSE(put->close);
    }
}

// One report has two effects: the put-back message asks for the backend to be closed, and a
// separate Down report reaches the up/down channel.
TEST(PooledBackend, ReportedDownGoesBackToBeClosed) {
    testing::BackendFixture backends;
    auto [put_tx, put_rx] = runtime::mpsc::unbounded<PutBackend>();
    {
        PooledBackend pooled(backends.make_box(), put_tx, false, BackendRole::Master);
        pooled.backend().up_down.report_server_down();
    }
    auto put = put_rx.try_recv();
    ASSERT_TRUE(put.has_value());
    EXPECT_TRUE(put->close);
    auto report = backends.up_down_reports().try_recv();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->state, cluster::UpDownState::Down);
}

TEST(PooledBackend, MovedFromHandleSendsNothing) {
    testing::BackendFixture backends;
    auto [put_tx, put_rx] = runtime::mpsc::unbounded<PutBackend>();
    {
        PooledBackend first(backends.make_box(), put_tx, true, BackendRole::Replica);
        // Both handles are destroyed at the end of the block, but only the second owns the
        // backend. If the first sent as well, one backend would be put back twice, which the
        // second try_recv below would show.
        PooledBackend second(std::move(first));
        EXPECT_TRUE(second.read_only());
        EXPECT_EQ(second.role(), BackendRole::Replica);
    }
    EXPECT_TRUE(put_rx.try_recv().has_value());
    EXPECT_FALSE(put_rx.try_recv().has_value());
}

// A default-constructed handle has to answer with an error at once instead of waiting for a pool
// that does not exist.
TEST(PoolHandle, WithoutAPoolEveryRequestIsUnavailable) {
    runtime::Runtime rt(1);
    PoolHandle handle;
    EXPECT_FALSE(handle.is_available());
    EXPECT_EQ(handle.read_shared_slot(), nullptr);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<errors::Result<PooledBackend, ObtainError>> {
        co_return co_await handle.request_backend(BackendRequestKind::read_write(), server::make_shared_text("a"),
                                                  server::make_shared_text("b"), runtime::AbortHandle());
    });
    // There are two layers: the outer one belongs to block_on, the inner one is the answer to the
    // request.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind(), ObtainErrorKind::Unavailable);
    rt.shutdown(1s);
}


// A request abandoned after the pool answered it (its wait limit or a cancel
// won) gives the backend back as a clean put-back instead of dropping it
// inside the unread answer; abandoned before, the answer comes back to its
// sender and nothing is put back here.
TEST(ReplyWait, AnAbandonedRequestGivesItsBackendBack) {
    struct Case {
        const char* name;
        bool answered;  // the answer was sent before the wait was dropped
        bool read;      // the requester read it
        bool expect_put_back;
        bool expect_sender_keeps;
    };
    const Case cases[] = {
        {"answered, unread", true, false, true, false},
        {"answered and read", true, true, false, false},
        {"dropped before the answer", false, false, false, true},
    };
    for (const auto& c : cases) {
        testing::BackendFixture backends;
        auto [put_tx, put_rx] = runtime::mpsc::unbounded<PutBackend>();
        auto [reply_tx, reply_rx] = runtime::oneshot::channel<BackendReply>();
        server::BackendBox backend = backends.make_box();
        // The id is noted now because the box is moved into the answer; later it proves that the
        // same backend came back.
        const std::uint64_t id = backend->id;
        std::optional<BackendReply> read;
        bool sender_kept = false;
        {
            // The wait gets the put-back sender so that its destructor can return a backend that
            // was answered but not read.
            ReplyWait wait(std::move(reply_rx), put_tx);
            if (c.answered) {
                ASSERT_TRUE(reply_tx.send(
                    BackendReply(ObtainedBackend{std::move(backend), BackendRole::Master, false, nullptr})));
                if (c.read) {
                    // Reading takes the answer out of the channel, so the destructor of the wait
                    // finds nothing left to give back.
                    auto got = wait.reply.try_recv();
                    ASSERT_TRUE(got.has_value()) << c.name;
                    read.emplace(std::move(*got));
                }
            }
        }
        if (!c.answered) {
            auto sent = reply_tx.send(
                BackendReply(ObtainedBackend{std::move(backend), BackendRole::Master, false, nullptr}));
            // With the receiver gone, send fails and hands the reply back in its error, so the
            // backend stays with the sender.
            sender_kept = !sent && sent.error() && sent.error()->backend != nullptr;
        }
        auto put = put_rx.try_recv();
        EXPECT_EQ(put.has_value(), c.expect_put_back) << c.name;
        if (put) {
            EXPECT_EQ(put->backend->id, id) << c.name;
            EXPECT_FALSE(put->needs_reset) << c.name;
            EXPECT_FALSE(put->request_running) << c.name;
            EXPECT_FALSE(put->close) << c.name;
        }
        EXPECT_EQ(sender_kept, c.expect_sender_keeps) << c.name;
        // A backend that was read belongs to the requester and must outlive the wait.
        if (c.read) {
            ASSERT_TRUE(read && *read) << c.name;
            EXPECT_EQ((*read)->backend->id, id) << c.name;
        }
    }
}

}  // namespace
}  // namespace servers_pool::pool
