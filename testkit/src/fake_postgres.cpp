/*
 * Plays scripted server sides of TCP connections on a loopback port, checking the bytes a client
 * sends and answering with prepared ones. The builder calls append steps to a script; start() or
 * start_each() then opens the listener and launches an accept loop on the caller's executor, and
 * each accepted connection walks through its script in its own coroutine. The first step that goes
 * wrong ends that connection and leaves a text for failures(). Coroutines and test code share one
 * state object, whose mutex guards the connection list and the failure texts. stop() closes
 * everything and also runs on destruction.
 */
#include "testkit/fake_postgres.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "testkit/bytes.hpp"

namespace testkit {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Refuses absurd lengths instead of trying to read gigabytes.
constexpr std::size_t max_message_length = 64 * 1024 * 1024;

// One scripted action. Which of the fields count depends on kind; the others keep their defaults.
struct FakeScript::Step {
    enum class Kind { Expect, ExpectBytes, ExpectUntyped, ExpectTyped, ExpectEof, Send, Pause, Hang, Close, Reset };
    Kind kind;
    std::string bytes{};                    // Expect, Send
    std::size_t count = 0;                  // ExpectBytes
    std::optional<char> type{};             // ExpectTyped; nothing for any type
    std::chrono::milliseconds duration{0};  // Pause

    // Gives the text placed in brackets in a failure message, so a failed step can be recognised
    // without counting through the script.
    std::string describe() const {
        switch (kind) {
            case Kind::Expect: return fmt::format("expect {} bytes {}", bytes.size(), hex(bytes));
            case Kind::ExpectBytes: return fmt::format("expect {} bytes", count);
            case Kind::ExpectUntyped: return "expect an untyped message";
            case Kind::ExpectTyped:
                return type ? fmt::format("expect a message of type '{}'", escaped(std::string_view(&*type, 1)))
                            : std::string("expect a message");
            case Kind::ExpectEof: return "expect the end of the stream";
            case Kind::Send: return fmt::format("send {} bytes", bytes.size());
            case Kind::Pause: return fmt::format("pause {} ms", duration.count());
            case Kind::Hang: return "hang";
            case Kind::Close: return "close";
            case Kind::Reset: return "reset";
        }
        return "step";
    }
};

namespace {

using Step = FakeScript::Step;

// Steps are held as shared pointers to const, so copying a pointer shares the step, and no
// connection can alter what another one plays.
std::shared_ptr<const Step> make_step(Step step) { return std::make_shared<const Step>(std::move(step)); }

}  // namespace

FakeScript& FakeScript::expect(std::string_view bytes) {
    steps_.push_back(make_step({.kind = Step::Kind::Expect, .bytes = std::string(bytes)}));
    return *this;
}

FakeScript& FakeScript::expect_bytes(std::size_t count) {
    steps_.push_back(make_step({.kind = Step::Kind::ExpectBytes, .count = count}));
    return *this;
}

FakeScript& FakeScript::expect_untyped_message() {
    steps_.push_back(make_step({.kind = Step::Kind::ExpectUntyped}));
    return *this;
}

FakeScript& FakeScript::expect_message(char type) {
    steps_.push_back(make_step({.kind = Step::Kind::ExpectTyped, .type = type}));
    return *this;
}

FakeScript& FakeScript::expect_any_message() {
    // The type is left unset, which makes the run skip the type check while still reading the
    // five-byte header of a typed message.
    steps_.push_back(make_step({.kind = Step::Kind::ExpectTyped}));
    return *this;
}

FakeScript& FakeScript::expect_eof() {
    steps_.push_back(make_step({.kind = Step::Kind::ExpectEof}));
    return *this;
}

FakeScript& FakeScript::send(std::string_view bytes) {
    steps_.push_back(make_step({.kind = Step::Kind::Send, .bytes = std::string(bytes)}));
    return *this;
}

FakeScript& FakeScript::pause(std::chrono::milliseconds duration) {
    steps_.push_back(make_step({.kind = Step::Kind::Pause, .duration = duration}));
    return *this;
}

FakeScript& FakeScript::hang() {
    steps_.push_back(make_step({.kind = Step::Kind::Hang}));
    return *this;
}

FakeScript& FakeScript::close() {
    steps_.push_back(make_step({.kind = Step::Kind::Close}));
    return *this;
}

FakeScript& FakeScript::reset() {
    steps_.push_back(make_step({.kind = Step::Kind::Reset}));
    return *this;
}

// Holds for the script as a whole, whatever its place in the chain; the last call wins. Each
// expecting step gets the limit anew, while sends and pauses are not bound by it.
FakeScript& FakeScript::read_timeout(std::chrono::milliseconds timeout) {
    read_timeout_ = timeout;
    return *this;
}

namespace detail {

// The socket is shared between the list and the serving coroutine. The list's reference is what
// keeps a hung connection open once its coroutine has returned.
struct Connection {
    std::shared_ptr<tcp::socket> socket;
    std::string received;
    bool finished = false;
};

// Owned jointly by the server object and its coroutines, so it outlives whichever ends first. The
// scripts, port and each flag are filled in before the accept loop starts and only read after
// that, which is why they need no lock.
struct FakeState {
    explicit FakeState(const asio::any_io_executor& executor)
        : executor(executor), acceptor(executor), signal(executor, asio::steady_timer::time_point::max()) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::vector<PlainScript> scripts;
    bool each = false;
    std::atomic<bool> stopped = false;
    // Wakes wait_finished() by being cancelled; it never expires.
    asio::steady_timer signal;

    mutable std::mutex mutex;
    std::vector<Connection> connections;
    std::vector<std::string> failures;

    void fail(std::string text) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(text));
    }

    void mark_finished(std::size_t index) {
        {
            std::lock_guard lock(mutex);
            connections[index].finished = true;
        }
        // Wakes every waiter, including those still short of their count; wait_finished() counts
        // again and goes back to sleep if needed. The flag is set before the cancel, so a woken
        // waiter sees it.
        signal.cancel();
    }

    void add_received(std::size_t index, std::string_view data) {
        std::lock_guard lock(mutex);
        connections[index].received += data;
    }
};

}  // namespace detail

namespace {

using detail::FakeState;

// What reading gave: the bytes, and the error that stopped it early, or a timeout.
struct ReadOutcome {
    std::string data;
    error_code error;
    bool timed_out = false;
};

// Reads until count bytes are there, the stream fails or the deadline passes. The data is cut to
// what really came, so a caller can report a partial message. A count of 0 returns at once without
// touching the socket.
asio::awaitable<ReadOutcome> read_exactly(tcp::socket& socket, std::size_t count, std::chrono::milliseconds timeout) {
    ReadOutcome outcome;
    outcome.data.resize(count);
    // One deadline for the whole read; reading piece by piece keeps what came before it.
    asio::steady_timer deadline(socket.get_executor(), timeout);
    std::size_t got = 0;
    while (got < count) {
        // The || operator runs both waits, takes the first to complete and cancels the other.
        // Index 0 is the read and index 1 the timer. With as_tuple, errors come back as values
        // instead of exceptions, so an end of stream counts as a completed read.
        auto result = co_await (socket.async_read_some(asio::buffer(outcome.data.data() + got, count - got),
                                                       asio::as_tuple(asio::use_awaitable)) ||
                                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 1) {
            outcome.timed_out = true;
            break;
        }
        auto [ec, n] = std::get<0>(result);
        got += n;
        if (ec) {
            outcome.error = ec;
            break;
        }
    }
    outcome.data.resize(got);
    co_return outcome;
}

// The timeout is tested first because a timed-out outcome carries no error code, and would
// otherwise be reported as a failed read.
std::string describe_shortfall(const ReadOutcome& outcome, std::chrono::milliseconds timeout) {
    std::string got = outcome.data.empty() ? std::string("nothing") : hex(outcome.data);
    if (outcome.timed_out) {
        return fmt::format("timed out after {} ms; received {}", timeout.count(), got);
    }
    if (outcome.error == asio::error::eof) {
        return fmt::format("the client closed the connection after sending {}", got);
    }
    return fmt::format("read failed after {}: {}", got, outcome.error.message());
}

void close_socket(tcp::socket& socket, bool reset) {
    error_code ignored;
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send a TCP reset, which the
        // client sees as a broken connection. The other branch announces an orderly end of the
        // stream.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
}

// Runs one step; gives the failure text, or nothing when the step went as scripted.
asio::awaitable<std::optional<std::string>> run_step(FakeState& state, std::size_t index, tcp::socket& socket,
                                                     const Step& step, std::chrono::milliseconds timeout) {
    auto read = [&](std::size_t count) -> asio::awaitable<std::optional<std::string>> {
        ReadOutcome outcome = co_await read_exactly(socket, count, timeout);
        // Recorded even when the read fell short, so received() also shows the bytes that came
        // before a failure.
        state.add_received(index, outcome.data);
        if (outcome.timed_out || outcome.error) {
            // stop() sets the flag before it closes the sockets, so a read broken off by it is
            // reported as such instead of as an obscure socket error.
            if (state.stopped) {
                co_return std::string("the server was stopped");
            }
            co_return describe_shortfall(outcome, timeout);
        }
        co_return std::nullopt;
    };
    // The bytes of the last read, for checks on them.
    auto last = [&](std::size_t count) {
        std::lock_guard lock(state.mutex);
        const std::string& all = state.connections[index].received;
        return all.substr(all.size() - count);
    };

    switch (step.kind) {
        case Step::Kind::Expect: {
            if (auto problem = co_await read(step.bytes.size())) {
                co_return problem;
            }
            std::string got = last(step.bytes.size());
            if (got != step.bytes) {
                co_return fmt::format("received {}", hex(got));
            }
            co_return std::nullopt;
        }
        case Step::Kind::ExpectBytes: co_return co_await read(step.count);
        case Step::Kind::ExpectUntyped:
        case Step::Kind::ExpectTyped: {
            const bool typed = step.kind == Step::Kind::ExpectTyped;
            // A typed message starts with one type byte and a four-byte length; an untyped one,
            // such as PostgreSQL's startup message, has the length alone.
            const std::size_t header_size = typed ? 5 : 4;
            if (auto problem = co_await read(header_size)) {
                co_return problem;
            }
            const std::string header = last(header_size);
            if (typed && step.type && header[0] != *step.type) {
                co_return fmt::format("received a message of type '{}' ({})", escaped(header.substr(0, 1)),
                                      hex(header));
            }
            // The length is big-endian and is put together byte by byte, independent of the host's
            // order. The bytes 00 00 00 0D give 13.
            const auto* p = reinterpret_cast<const unsigned char*>(header.data() + (typed ? 1 : 0));
            const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
            // The length counts its own four bytes. Anything below 4 would wrap around in the
            // subtraction below and ask for a huge read.
            if (length < 4 || length > max_message_length) {
                co_return fmt::format("received an impossible message length {} ({})", length, hex(header));
            }
            // A length of 13 leaves 9 bytes of body; a length of 4 means an empty body, and
            // nothing more is read.
            co_return co_await read(length - 4);
        }
        case Step::Kind::ExpectEof: {
            // Asks for a single byte, as one is enough to show that the client sent something
            // instead of closing.
            char byte = 0;
            asio::steady_timer timer(socket.get_executor(), timeout);
            auto result = co_await (
                socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (result.index() == 1) {
                co_return fmt::format("timed out after {} ms; the connection is still open", timeout.count());
            }
            auto [ec, n] = std::get<0>(result);
            if (n > 0) {
                state.add_received(index, std::string_view(&byte, 1));
                co_return fmt::format("received {} instead", hex(std::string_view(&byte, 1)));
            }
            // Only an orderly close passes; a reset by the client arrives as a different error and
            // fails the step.
            if (ec != asio::error::eof) {
                co_return state.stopped ? std::string("the server was stopped")
                                        : fmt::format("read failed: {}", ec.message());
            }
            co_return std::nullopt;
        }
        case Step::Kind::Send: {
            // Completes when all bytes are handed to the system or the write fails. The buffer
            // points into the step, which the script keeps alive meanwhile.
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.bytes),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return fmt::format("write failed after {} bytes: {}", n, ec.message());
            }
            co_return std::nullopt;
        }
        case Step::Kind::Pause: {
            asio::steady_timer timer(socket.get_executor(), step.duration);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return std::nullopt;
        }
        // These three end the script, so serve() deals with them before calling here; the cases
        // keep the switch complete.
        case Step::Kind::Hang:
        case Step::Kind::Close:
        case Step::Kind::Reset: co_return std::nullopt;
    }
    co_return std::nullopt;
}

// Plays one script from start to end. Running out of steps or failing one closes the connection in
// the same way as an explicit close step. The connection is then marked finished, even a hung one,
// so waiting for finished connections does not block on it.
asio::awaitable<void> serve(std::shared_ptr<FakeState> state, std::size_t index, std::shared_ptr<tcp::socket> socket) {
    // With start_each() there is one script for all connections; otherwise the third connection,
    // index 2, plays the third script. The reference stays valid because this coroutine holds the
    // state.
    const detail::PlainScript& script = state->scripts[state->each ? 0 : index];
    bool parked = false;
    bool reset = false;
    for (std::size_t number = 0; number < script.steps.size(); ++number) {
        const Step& step = *script.steps[number];
        if (step.kind == Step::Kind::Hang) {
            parked = true;
            break;
        }
        if (step.kind == Step::Kind::Close || step.kind == Step::Kind::Reset) {
            reset = step.kind == Step::Kind::Reset;
            break;
        }
        if (auto problem = co_await run_step(*state, index, *socket, step, script.timeout)) {
            // Messages count from 1, while received() takes an index from 0: connection 1 in a
            // message is received(0).
            state->fail(
                fmt::format("connection {}, step {} ({}): {}", index + 1, number + 1, step.describe(), *problem));
            break;
        }
    }
    // A hung connection stays open in the connection list until stop().
    if (!parked) {
        close_socket(*socket, reset);
    }
    state->mark_finished(index);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeState> state) {
    // Accepts one connection for each script and then closes the listener, so further clients are
    // not served. With each set, it goes on until accepting fails, which is also how stop() ends
    // it.
    for (std::size_t index = 0; state->each || index < state->scripts.size(); ++index) {
        auto socket = std::make_shared<tcp::socket>(state->executor);
        auto [ec] = co_await state->acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Closing the acceptor in stop() makes the pending accept fail; that is expected and
            // not recorded.
            if (!state->stopped) {
                state->fail(fmt::format("accepting connection {} failed: {}", index + 1, ec.message()));
            }
            co_return;
        }
        error_code ignored;
        socket->set_option(tcp::no_delay(true), ignored);
        {
            std::lock_guard lock(state->mutex);
            // The entry must exist before serve() starts, as that uses connections[index]. This
            // loop alone adds entries, one per round, so the index always matches the position.
            state->connections.push_back({socket, {}, false});
        }
        asio::co_spawn(state->executor, serve(state, index, socket), [state, index](std::exception_ptr error) {
            // serve() marks itself finished on its normal way out. This covers an exception that
            // skipped that, which would leave wait_finished() waiting.
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    state->fail(fmt::format("connection {}: {}", index + 1, e.what()));
                }
                state->mark_finished(index);
            }
        });
    }
    error_code ignored;
    // stop() may close it at the same time from the test's thread.
    std::lock_guard lock(state->mutex);
    state->acceptor.close(ignored);
}

// Each step runs only if the ones before it succeeded, so ec holds the first error. Port 0 lets
// the system choose a free port, which is read back for port(); tests running side by side do not
// collide.
errors::Result<std::shared_ptr<FakeState>, errors::IoError> listen(const asio::any_io_executor& executor) {
    auto state = std::make_shared<FakeState>(executor);
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    state->acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        state->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        state->port = state->acceptor.local_endpoint(ec).port();
    }
    if (ec) {
        return std::unexpected(errors::IoError::from_error_code(ec));
    }
    return state;
}

void run(const std::shared_ptr<FakeState>& state) {
    asio::co_spawn(state->executor, accept_loop(state), [state](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                state->fail(fmt::format("accepting: {}", e.what()));
            }
        }
    });
}

}  // namespace

detail::PlainScript FakePostgres::plain(FakeScript script) { return {std::move(script.steps_), script.read_timeout_}; }

errors::Result<FakePostgres, errors::IoError> FakePostgres::start(const asio::any_io_executor& executor,
                                                                  std::vector<FakeScript> scripts) {
    auto state = listen(executor);
    if (!state) {
        return std::unexpected(state.error());
    }
    // Scripts are moved in before run(), because the accept loop compares its index with their
    // number and may run on another thread.
    for (FakeScript& script : scripts) {
        (*state)->scripts.push_back(plain(std::move(script)));
    }
    run(*state);
    return FakePostgres(std::move(*state));
}

errors::Result<FakePostgres, errors::IoError> FakePostgres::start_each(const asio::any_io_executor& executor,
                                                                       FakeScript script) {
    auto state = listen(executor);
    if (!state) {
        return std::unexpected(state.error());
    }
    (*state)->scripts.push_back(plain(std::move(script)));
    (*state)->each = true;
    run(*state);
    return FakePostgres(std::move(*state));
}

FakePostgres& FakePostgres::operator=(FakePostgres&& other) noexcept {
    if (this != &other) {
        // The server held so far is shut down before its state is let go; its coroutines hold
        // references of their own and would carry on otherwise.
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

FakePostgres::~FakePostgres() { stop(); }

std::uint16_t FakePostgres::port() const { return state_->port; }

namespace {

// Closes the listener and every connection, and wakes wait_finished(); runs
// on the server's executor, where its coroutines use those objects.
void close_everything(detail::FakeState& state) {
    error_code ignored;
    // Socket pointers are copied under the lock and closed after it is released. The acceptor is
    // closed under the lock because the accept loop may be closing it too.
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    {
        std::lock_guard lock(state.mutex);
        state.acceptor.close(ignored);
        for (detail::Connection& connection : state.connections) {
            sockets.push_back(connection.socket);
        }
    }
    for (const auto& socket : sockets) {
        socket->close(ignored);
    }
    state.signal.cancel();
}

}  // namespace

void FakePostgres::stop() {
    // The exchange lets only the first call through, so an explicit stop() followed by the
    // destructor is harmless. A moved-from server has no state and returns here too.
    if (!state_ || state_->stopped.exchange(true)) {
        return;
    }
    // The sockets are in use on the server's executor: close them there
    // (inline when stop() runs on it already), not from the test's thread.
    // A loop that has stopped runs nothing else, so they close here then.
    const auto* loop = state_->executor.target<asio::io_context::executor_type>();
    if (loop != nullptr && loop->context().stopped()) {
        close_everything(*state_);
        return;
    }
    // The promise and the state are captured as shared pointers, so a handler that runs only after
    // the wait below has given up still finds them alive.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::dispatch(state_->executor, [state = state_, done] {
        close_everything(*state);
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The executor no longer runs, so nothing else touches the sockets.
        close_everything(*state_);
    }
}

// Returns once count connections have finished, or as soon as the server is stopped, so the caller
// cannot take the return as proof of the count.
asio::awaitable<void> FakePostgres::wait_finished(std::size_t count) {
    std::shared_ptr<FakeState> state = state_;
    while (!state->stopped && finished() < count) {
        co_await state->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Polls every 10 ms instead of using the shared signal, and takes no notice of stop(). The count
// is checked before the clock, so a limit of zero still gives true if enough connections have
// finished.
asio::awaitable<bool> FakePostgres::wait_finished_within(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (finished() < count) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

std::size_t FakePostgres::accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

std::size_t FakePostgres::finished() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const detail::Connection& connection : state_->connections) {
        count += connection.finished ? 1 : 0;
    }
    return count;
}

std::vector<std::string> FakePostgres::failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->failures;
}

std::string FakePostgres::received(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    // An index with no connection yet gives an empty string, the same as a connection that has
    // sent nothing.
    return index < state_->connections.size() ? state_->connections[index].received : std::string();
}

}  // namespace testkit
