#pragma once
// One attempt to open one backend: connect, negotiate TLS, send the
// StartupMessage, log in, read the start-up replies up to ReadyForQuery and
// report the server up.
//
//   auto opened = co_await establish_backend(server_name, address, params, reporter, tls);
//   // EstablishedConnection { stream, cancel_key, server_version }, or ServerEstablishError
//
// One call is one attempt (plus one reconnection without TLS after a failed
// handshake that is not a certificate refusal, unless `only_tls`); the whole
// attempt is bounded by `establish_attempt_limit`. Retries are the
// establishing task's (instance.hpp). Log targets servers_pool::server::establish
// and db_connection::establish.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "connection/error.hpp"
#include "connection/stream.hpp"
#include "db_connection/establish_error.hpp"
#include "errors/variant_error.hpp"
#include "protocol/cancel_key.hpp"
#include "runtime/time.hpp"
#include "servers_pool/cluster/up_down.hpp"
#include "servers_pool/config/tls_connector.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server {

// What the caller supplies about the connection entry.
struct ConnectParams {
    connection::ConnectionAddress address;
    std::string user;
    std::map<std::string, std::string> options;
    std::optional<std::string> database;
    std::optional<std::string> password;
};

struct EstablishedConnection {
    connection::ConnectionStream stream;
    std::optional<protocol::CancelKey> cancel_key;
    SharedText server_version;  // null when the server sent none
};

// A server that accepts and never answers must not hold a connection slot
// for ever: one attempt, all its steps together, gets this long.
inline constexpr std::chrono::seconds establish_attempt_limit{30};

namespace establish_error_variants {
struct Connect {
    connection::Error source;
};
struct WaitReady {
    db_connection::establish::Error source;
};
struct Login {
    db_connection::establish::Error source;
};
struct SslRequest {
    db_connection::establish::Error source;
};
struct TlsRefused {};
struct TlsUpgrade {
    connection::Error source;
};
// The attempt ran out of `establish_attempt_limit`.
struct TimedOut {
    errors::IoError source;
};
enum class Kind { Connect, WaitReady, Login, SslRequest, TlsRefused, TlsUpgrade, TimedOut };
}  // namespace establish_error_variants

class ServerEstablishError final
    : public errors::VariantError<establish_error_variants::Kind, establish_error_variants::Connect,
                                  establish_error_variants::WaitReady, establish_error_variants::Login,
                                  establish_error_variants::SslRequest, establish_error_variants::TlsRefused,
                                  establish_error_variants::TlsUpgrade, establish_error_variants::TimedOut> {
public:
    using Connect = establish_error_variants::Connect;
    using WaitReady = establish_error_variants::WaitReady;
    using Login = establish_error_variants::Login;
    using SslRequest = establish_error_variants::SslRequest;
    using TlsRefused = establish_error_variants::TlsRefused;
    using TlsUpgrade = establish_error_variants::TlsUpgrade;
    using TimedOut = establish_error_variants::TimedOut;
    using VariantError::VariantError;
    std::string message() const override;

    // The server answered the login with an ErrorResponse (a wrong password,
    // an unknown database): the server is up, the entry is wrong.
    bool is_refused_login() const noexcept;
};

// `limit` is the attempt's time limit (establish_attempt_limit outside tests).
boost::asio::awaitable<errors::Result<EstablishedConnection, ServerEstablishError>> establish_backend(
    std::string server_name, const Address& address, const ConnectParams& params, cluster::UpDownReporter& reporter,
    const config::tls::BackendTlsConnector& tls, runtime::Duration limit = establish_attempt_limit);

}  // namespace servers_pool::server
