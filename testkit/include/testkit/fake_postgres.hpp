#pragma once
// A scripted fake PostgreSQL server on 127.0.0.1 (a port of its own choosing)
// for tests of code that talks to database servers:
//
//   auto fake = testkit::FakePostgres::start(io.get_executor(), {
//       testkit::FakeScript()
//           .expect(testkit::frontend::ssl_request())
//           .send(testkit::backend::ssl_refused())
//           .expect_untyped_message()                      // the StartupMessage
//           .send(testkit::backend::authentication_ok() + testkit::backend::ready_for_query())
//           .expect_eof()});
//   ... connect to fake->port() ...
//   EXPECT_THAT(fake->failures(), testing::IsEmpty());
//
// It runs as coroutines on the executor the test gives (no threads of its
// own); with several threads on that executor's context, give it a strand.
// A step that does not get what it expects is reported in failures() and the
// connection is closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace testkit {

class FakeScript {
public:
    // Reads exactly these bytes.
    FakeScript& expect(std::string_view bytes);
    // Reads `count` bytes, whatever they are.
    FakeScript& expect_bytes(std::size_t count);
    // Reads one message that has no type byte (SSLRequest, StartupMessage,
    // CancelRequest) by its length.
    FakeScript& expect_untyped_message();
    // Reads one typed message by its length and checks its type byte.
    FakeScript& expect_message(char type);
    FakeScript& expect_any_message();
    // The client ends its side of the connection and sends nothing more.
    FakeScript& expect_eof();
    FakeScript& send(std::string_view bytes);
    FakeScript& pause(std::chrono::milliseconds duration);
    // These three end the script; later steps are ignored.
    // Keeps the connection open and reads nothing more, until stop().
    FakeScript& hang();
    // Ends the server's side (FIN) and closes. Also what happens after the last step.
    FakeScript& close();
    // Closes with SO_LINGER 0: the client sees a reset.
    FakeScript& reset();

    // How long each expect step waits for its bytes (default 10 s).
    FakeScript& read_timeout(std::chrono::milliseconds timeout);

    struct Step;

private:
    friend class FakePostgres;
    std::vector<std::shared_ptr<const Step>> steps_;
    std::chrono::milliseconds read_timeout_{10000};
};

namespace detail {
struct FakeState;
struct PlainScript {
    std::vector<std::shared_ptr<const FakeScript::Step>> steps;
    std::chrono::milliseconds timeout;
};
}  // namespace detail

class FakePostgres {
public:
    // Serves one connection per script, in the order they arrive; once every
    // script has its connection the listener closes, so further clients are refused.
    static errors::Result<FakePostgres, errors::IoError> start(const boost::asio::any_io_executor& executor,
                                                               std::vector<FakeScript> scripts);
    // Serves every connection with the same script until stop().
    static errors::Result<FakePostgres, errors::IoError> start_each(const boost::asio::any_io_executor& executor,
                                                                    FakeScript script);

    FakePostgres(FakePostgres&&) noexcept = default;
    FakePostgres& operator=(FakePostgres&& other) noexcept;
    ~FakePostgres();

    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const;

    // Closes the listener and every connection still open, hung ones too; a
    // connection stopped in the middle of its script counts as a failure.
    void stop();

    // Waits until `count` connections have run their scripts to the end (or
    // failed), or the server is stopped.
    // The caller must run on the server's executor.
    boost::asio::awaitable<void> wait_finished(std::size_t count);
    // The same from any thread (a runtime task, say), by looking every 10 ms,
    // for at most `limit`; false when the count was not reached in time.
    boost::asio::awaitable<bool> wait_finished_within(std::size_t count, std::chrono::milliseconds limit);

    std::size_t accepted() const;
    std::size_t finished() const;
    // One line per problem: "connection 1, step 2 (expect 8 bytes 00 00 00 08
    // 04 d2 16 2f): received 00 00 00 29 00 03 00 00"; empty when all went as scripted.
    std::vector<std::string> failures() const;
    // Every byte read from connection `index` (counted from 0).
    std::string received(std::size_t index) const;

private:
    explicit FakePostgres(std::shared_ptr<detail::FakeState> state) : state_(std::move(state)) {}
    static detail::PlainScript plain(FakeScript script);

    std::shared_ptr<detail::FakeState> state_;
};

}  // namespace testkit
