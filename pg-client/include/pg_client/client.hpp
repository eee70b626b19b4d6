#pragma once
// A small PostgreSQL client: connect by a key=value connection string
// (pg_wire/config.hpp) over plain TCP without TLS, be admitted by trust (an
// authentication request of any kind fails the connect: no password is ever
// sent), run statements without parameters, read their rows.
//
//   auto connected = co_await pg_client::connect("host=10.0.0.5 user=velk port=5432 dbname=vintrel");
//   runtime::spawn(log_failure(std::move(connected->connection).run()));   // a task of its own
//   auto rows = co_await connected->client.query("select 1;");
//   // dropping the client ends the connection: Terminate, then close
//
// A statement goes as Parse of a named statement, Describe and Sync; then
// Bind to the unnamed portal, Execute and Sync; then Close of the statement
// and Sync, whose replies the next statement reads first. The client runs its
// statements in the task that calls `query`; the connection's task waits
// until the client is dropped, ends the protocol exchange and reports how the
// connection ended. A statement abandoned midway (its coroutine cancelled)
// leaves the connection out of step: it takes no further statement and is
// closed without Terminate.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "pg_client/row.hpp"
#include "pg_wire/error.hpp"
#include "runtime/oneshot.hpp"

namespace pg_client {

using Error = pg_wire::Error;

namespace detail {
struct Session;
}

class Client {
public:
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;
    ~Client() = default;

    // Runs one statement and gives all its rows. A statement the server
    // refuses gives its ErrorResponse (Error::Server) and leaves the
    // connection usable; any other error ends it.
    boost::asio::awaitable<errors::Result<std::vector<Row>, Error>> query(std::string_view sql);

private:
    friend struct Connecting;
    Client(std::shared_ptr<detail::Session> session, runtime::oneshot::Sender<std::monostate> release)
        : session_(std::move(session)), release_(std::move(release)) {}

    std::shared_ptr<detail::Session> session_;
    // Dropped with the client: tells the connection's task to end.
    runtime::oneshot::Sender<std::monostate> release_;
};

class Connection {
public:
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Waits until the client is dropped, then sends Terminate and closes.
    // Fails with the error that broke the connection while the client used
    // it (a failed send or receive, a message out of place); a statement the
    // server refused is not a failure of the connection.
    boost::asio::awaitable<errors::Result<void, Error>> run() &&;

private:
    friend struct Connecting;
    Connection(std::shared_ptr<detail::Session> session, runtime::oneshot::Receiver<std::monostate> released)
        : session_(std::move(session)), released_(std::move(released)) {}

    std::shared_ptr<detail::Session> session_;
    runtime::oneshot::Receiver<std::monostate> released_;
};

struct Connected {
    Client client;
    Connection connection;
};

// Opens the connection and runs the start-up exchange up to ReadyForQuery.
boost::asio::awaitable<errors::Result<Connected, Error>> connect(std::string_view connection_string);

}  // namespace pg_client
