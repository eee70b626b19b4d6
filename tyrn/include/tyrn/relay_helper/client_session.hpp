#pragma once
// The session task of one accepted client: takes an arena chunk, draws the
// cancel key, runs the handshake within its time limit, routes a
// CancelRequest to the owning session, and for a ready client runs the
// relay until the client leaves, the relay fails or shutdown interrupts it.
// Log target "tyrn::relay_helper".
//
//   auto [handle_tx, handle_rx] = runtime::oneshot::channel<runtime::AbortHandle>();
//   SessionArgs args{...};  args.task_handle = std::move(handle_rx);
//   auto task = runtime::spawn(run_client_session(std::move(args)));
//   handle_tx.send(task.abort_handle());
//
// The session owns everything of its client; every way it ends is logged
// here and nothing is reported to the accept loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async_fixed_arena/arena.hpp"
#include "c_strings/c_string.hpp"
#include "config_reader/duration.hpp"
#include "connection/address.hpp"
#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/pool/pool_handle.hpp"
#include "stats/stats.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/handshake/cancel_registry.hpp"

namespace tyrn::relay_helper {

// The longest a client may take from connecting to its ReadyForQuery.
inline constexpr std::chrono::milliseconds default_handshake_limit{60'000};

// Who the client is, for log lines.
struct ClientDescription {
    std::optional<std::string> application_name;
    connection::ConnectionAddress peer;
    std::shared_ptr<const c_strings::CString> user;
    std::shared_ptr<const c_strings::CString> database;
};

// `client alice (db = shop, app "psql") from 10.0.0.7:51544`; without an
// application name the `, app "..."` part is left out.
std::string fmt_client_description(const ClientDescription& description);
// `10.0.0.7:51544 "alice" ("psql", db "shop")`.
std::string fmt_client_identity(const ClientDescription& description);

struct RelayStart;
// The relay's run: ends with nothing when the client left, else its error.
using RelayRunner = std::function<boost::asio::awaitable<errors::Result<void, errors::BoxedError>>(RelayStart)>;

// What a session hands to its relay. The session closes the stream when
// it ends; the relay only reads and writes it.
struct RelayStart {
    ClientDescription description;
    std::shared_ptr<connection::ConnectionStream> stream;
    servers_pool::pool::PoolHandle pool;
    std::shared_ptr<async_fixed_arena::Arena> arena;
    config::RelayMode relay_mode = config::RelayMode::Smart;
    config_reader::Duration client_wait_limit;
    std::optional<handshake::CancelReceiver> cancel;
    // The session's own task, for the pool to abort a pending request.
    runtime::AbortHandle session_task;
    // Gives the relay the handle of its own task, once it runs (see
    // relay::RelayArgs::relay_task); none: the relay stays on its worker.
    std::optional<runtime::oneshot::Receiver<runtime::AbortHandle>> relay_task;
    // The client's session settings. When there are some, the client has
    // had AuthenticationOk only: the relay sends the rest of the closing
    // messages (with `server_version` and the cancel key) once a backend
    // took them.
    relay::SessionSettings settings;
    std::shared_ptr<const std::string> server_version;
    handshake::CancelKey cancel_key{};
};

struct SessionArgs {
    connection::ConnectionStream stream;
    connection::ConnectionAddress peer;
    std::optional<stats::ClientRegistration> registration;
    config_reader::Duration client_wait_limit;
    std::optional<config::tls_server::ClientTlsAcceptor> tls;
    servers_pool::pool::PoolHandle pool;
    std::shared_ptr<async_fixed_arena::Arena> arena;
    auth_users::SharedAuthUsers auth_users;
    auth_users::SharedUserDatabases user_databases;
    std::shared_ptr<handshake::CancelRegistry> cancel_registry;
    runtime::watch::Receiver<std::monostate> shutdown;
    std::optional<runtime::oneshot::Receiver<runtime::AbortHandle>> task_handle;
    config::RelayMode relay_mode = config::RelayMode::Smart;
    // The whole start-up, TLS included, must end within it.
    std::chrono::milliseconds handshake_limit = default_handshake_limit;
    // The relay's run (run_session_relay, or a test's own).
    RelayRunner relay;
};

boost::asio::awaitable<void> run_client_session(SessionArgs args);

}  // namespace tyrn::relay_helper
