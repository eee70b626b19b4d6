// The client's connection: connecting, the start-up exchange, statements and the end.
#include "pg_client/client.hpp"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pg_wire/config.hpp"
#include "pg_wire/extended_query.hpp"
#include "pg_wire/startup.hpp"
#include "protocol/message_reader.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/writers.hpp"

namespace pg_client {

namespace detail {

// What the client and its connection's task share. The task touches it only
// once the client is gone, so it is never used by two at a time.
struct Session {
    explicit Session(boost::asio::ip::tcp::socket socket)
        : socket(std::move(socket)), read_buffer(16 * 1024), reader(read_buffer), write_buffer(1024) {}

    boost::asio::ip::tcp::socket socket;
    std::vector<std::byte> read_buffer;
    protocol::MessageReader reader;
    std::vector<std::byte> write_buffer;
    bool out_of_step = false;           // a statement was abandoned or failed midway
    std::optional<Error> failure;       // what broke the connection, for its task
    std::size_t unanswered_closes = 0;  // Close batches whose replies are still to be read
    std::uint64_t statements = 0;       // names the next statement
};

}  // namespace detail

namespace {

using boost::asio::awaitable;
using boost::asio::ip::tcp;
using detail::Session;

template <typename T>
using Result = errors::Result<T, Error>;

// Marks the session out of step unless the statement reaches its end.
class InFlight {
public:
    explicit InFlight(Session& session) : session_(session) {}
    ~InFlight() {
        if (!finished_) session_.out_of_step = true;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    void finish() { finished_ = true; }

private:
    Session& session_;
    bool finished_ = false;
};

bool is_cancellation(const errors::IoError& error) noexcept { return error.os_code() == ECANCELED; }

// Keeps an error that breaks the connection for its task, and gives it. A
// wait cancelled because the caller gave up is no failure of the connection:
// the statement was abandoned, which leaves the session out of step only.
std::unexpected<Error> broken(Session& session, Error error) {
    const errors::IoError* io = nullptr;
    if (const auto* send = error.get_if<Error::Send>()) io = &send->source;
    if (const auto* receive = error.get_if<Error::Receive>()) {
        io = dynamic_cast<const errors::IoError*>(receive->source.source());
    }
    if (io == nullptr || !is_cancellation(*io)) session.failure.emplace(error);
    return std::unexpected(std::move(error));
}

// Sends what a writer puts into the session's write buffer.
template <typename Write>
awaitable<Result<void>> send(Session& session, Write write) {
    c_strings::Cursor sink(session.write_buffer);
    auto written = write(sink);
    if (!written) co_return std::unexpected(Error(Error::Send{std::move(written.error())}));
    auto sent = co_await protocol::write_all(session.socket, std::span<const std::byte>(sink.written()));
    if (!sent) co_return broken(session, Error(Error::Send{std::move(sent.error())}));
    co_return Result<void>{};
}

// Reads the replies of one batch up to its ReadyForQuery; rows go to `rows`
// when given. The result is the batch's ErrorResponse, if any.
awaitable<Result<std::optional<Error>>> read_batch(Session& session, pg_wire::Batch batch, std::vector<Row>* rows) {
    pg_wire::BatchReplies replies{batch, pg_wire::BatchReplies::State::Open, std::nullopt};
    while (true) {
        auto message = co_await session.reader.next<protocol::BackendMessageKind>(session.socket);
        if (!message) co_return broken(session, Error(Error::Receive{std::move(message.error())}));
        auto reply = pg_wire::on_reply(replies, message->header.kind, message->body);
        if (!reply) co_return broken(session, std::move(reply.error()));
        if (*reply == pg_wire::Reply::Row && rows != nullptr) rows->emplace_back(message->body);
        if (*reply == pg_wire::Reply::Done) co_return std::move(replies.failure);
    }
}

// Connects to the first address of the host that takes the connection.
awaitable<Result<tcp::socket>> open_socket(const pg_wire::ConnectConfig& config) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::string address = fmt::format("{}:{}", config.host, config.port);
    tcp::resolver resolver(executor);
    const auto [resolve_code, endpoints] = co_await resolver.async_resolve(
        config.host, std::to_string(config.port), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (resolve_code) {
        co_return std::unexpected(Error(Error::Connect{address, protocol::io_error_from(resolve_code)}));
    }
    boost::system::error_code last = boost::asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(executor);
        const auto [code] = co_await socket.async_connect(endpoint.endpoint(),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!code) {
            socket.set_option(tcp::no_delay(true), last);
            co_return socket;
        }
        last = code;
    }
    co_return std::unexpected(Error(Error::Connect{address, protocol::io_error_from(last)}));
}

awaitable<Result<void>> start_up(Session& session, const pg_wire::ConnectConfig& config) {
    auto sent = co_await send(session, [&](c_strings::Cursor& sink) {
        auto written = pg_wire::write_startup(config, sink.buffer());
        if (written) sink.set_position(*written);
        return written;
    });
    if (!sent) co_return sent;
    pg_wire::StartupState state = pg_wire::StartupState::Authenticating;
    while (state != pg_wire::StartupState::Ready) {
        auto message = co_await session.reader.next<protocol::BackendMessageKind>(session.socket);
        if (!message) co_return std::unexpected(Error(Error::Receive{std::move(message.error())}));
        auto step = pg_wire::on_startup_message(state, message->header.kind, message->body);
        if (!step) co_return step;
    }
    co_return Result<void>{};
}

}  // namespace

// Builds the pair around a session whose start-up is done.
struct Connecting {
    static Connected pair(std::shared_ptr<Session> session) {
        auto [release, released] = runtime::oneshot::channel<std::monostate>();
        return Connected{Client(session, std::move(release)), Connection(session, std::move(released))};
    }
};

awaitable<Result<Connected>> connect(std::string_view connection_string) {
    auto config = pg_wire::parse_connection_string(connection_string);
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto socket = co_await open_socket(*config);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto session = std::make_shared<Session>(std::move(*socket));
    auto started = co_await start_up(*session, *config);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return Connecting::pair(std::move(session));
}

awaitable<Result<std::vector<Row>>> Client::query(std::string_view sql) {
    Session& session = *session_;
    if (session.out_of_step || session.failure) co_return std::unexpected(Error(Error::Closed{}));
    InFlight in_flight(session);
    for (; session.unanswered_closes > 0; --session.unanswered_closes) {
        auto closed = co_await read_batch(session, pg_wire::Batch::Close, nullptr);
        if (!closed) co_return std::unexpected(std::move(closed.error()));
    }
    const std::string statement = fmt::format("s{}", session.statements++);
    const std::string text(sql);
    auto sent = co_await send(session, [&](auto& sink) { return pg_wire::write_prepare(statement, text, sink); });
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto prepared = co_await read_batch(session, pg_wire::Batch::Prepare, nullptr);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (*prepared) {
        in_flight.finish();
        co_return std::unexpected(std::move(**prepared));
    }
    sent = co_await send(session, [&](auto& sink) { return pg_wire::write_execute(statement, sink); });
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    std::vector<Row> rows;
    auto executed = co_await read_batch(session, pg_wire::Batch::Execute, &rows);
    if (!executed) co_return std::unexpected(std::move(executed.error()));
    // The statement goes now; its replies are read before the next statement.
    sent = co_await send(session, [&](auto& sink) { return pg_wire::write_close(statement, sink); });
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    ++session.unanswered_closes;
    in_flight.finish();
    if (*executed) co_return std::unexpected(std::move(**executed));
    co_return rows;
}

awaitable<Result<void>> Connection::run() && {
    const auto session = std::move(session_);
    (void)co_await released_.recv();
    boost::system::error_code ignored;
    if (session->failure) {
        session->socket.close(ignored);
        co_return std::unexpected(std::move(*session->failure));
    }
    if (!session->out_of_step) {
        auto sent = co_await send(*session, [](auto& sink) { return protocol::write_terminate(sink); });
        if (!sent) {
            session->socket.close(ignored);
            co_return sent;
        }
        session->socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    session->socket.close(ignored);
    co_return Result<void>{};
}

}  // namespace pg_client
