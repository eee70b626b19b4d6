#pragma once
// The start-up of one client connection, the pooler acting as a protocol 3
// server: SSLRequest (TLS or 'N'), GSSENCRequest ('N'), CancelRequest, the
// StartupMessage, authentication by the pair's entry, and the closing
// messages (AuthenticationOk, ParameterStatus, BackendKeyData,
// ReadyForQuery). Log target "tyrn::handshake".
//
// Version 3.0 is spoken, answered as a PostgreSQL 15 server answers: a
// client asking for a later 3.x or for `_pq_.` protocol options gets
// NegotiateProtocolVersion first and goes on; other major versions, and a
// start-up without a user name, are refused with the server's FATAL error.
//
//   HandshakeInputs inputs{chunk.bytes(), server_version, key, tls, *auth_users, *user_databases};
//   auto outcome = co_await client_handshake(stream, peer, inputs);
//
// Works on a `connection::ConnectionStream` (which the TLS accept replaces
// in place) or on any other asio stream, for which TLS is not available.
// Every read and write goes through the caller's buffer from offset 0. It
// has no timer of its own: the session bounds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "c_strings/cursor.hpp"
#include "connection/address.hpp"
#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/handshake/cancel_registry.hpp"
#include "tyrn/handshake/handshake_error.hpp"

namespace tyrn::handshake {

inline constexpr std::int32_t ssl_request_code = 80877103;
inline constexpr std::int32_t cancel_request_code = 80877102;
inline constexpr std::int32_t gssenc_request_code = 80877104;

struct HandshakeInputs {
    // The session's arena chunk.
    std::span<std::byte> buffer;
    // The `server_version` ParameterStatus; absent: not sent.
    std::shared_ptr<const std::string> server_version;
    CancelKey cancel_key;
    // Absent when the pooler has no TLS configuration.
    const config::tls_server::ClientTlsAcceptor* tls = nullptr;
    const auth_users::AuthUsers* auth_users = nullptr;
    const auth_users::UserDatabases* user_databases = nullptr;
};

template <typename Stream>
boost::asio::awaitable<errors::Result<HandshakeOutcome, HandshakeError>> client_handshake(
    Stream& stream, const connection::ConnectionAddress& peer, HandshakeInputs inputs);

// Writes the ErrorResponse (severity, code, message) into the buffer and
// sends exactly those bytes.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_handshake_error(
    Stream& stream, std::span<std::byte> buffer, const postgre_sql_errors::PostgreError& error);

// FATAL 28000 without a message text.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_auth_failure(Stream& stream,
                                                                               std::span<std::byte> buffer);

// FATAL 28P01 "Invalid password".
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_invalid_password(Stream& stream,
                                                                                   std::span<std::byte> buffer);

// The closing messages after AuthenticationOk: ParameterStatus
// `client_encoding` (the reported value, else "UTF8") and every other
// reported value, `server_version` when there is one, BackendKeyData and
// ReadyForQuery 'I'. The byte count written at the buffer's start.
errors::Result<std::size_t, HandshakeError> write_session_start(std::span<std::byte> buffer,
                                                                const relay::SessionSettings& reported,
                                                                const std::string* server_version,
                                                                const CancelKey& key) noexcept;

// 'Z', length 5, "ITE"[index]; writes what fits and fails on a short buffer.
errors::Result<void, errors::IoError> write_ready_for_query(std::size_t status_index, c_strings::Cursor& sink) noexcept;

// The short form of a client for log lines:
// `127.0.0.1:5000 "alice" ("psql", db "shop")`, `... "bob" (no application name)`.
std::string fmt_client_identity(const connection::ConnectionAddress& peer, c_strings::CStr user,
                                c_strings::CStr database, const std::optional<std::string>& application_name);

// A fatal ErrorResponse record with a message.
postgre_sql_errors::PostgreError fatal_error(postgre_sql_errors::SqlState code, std::string_view message);

// The TLS accept of the handshake: replaces the stream by its TLS form.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> accept_tls(connection::ConnectionStream& stream,
                                                                            boost::asio::ssl::context& context);
std::optional<std::vector<std::uint8_t>> channel_binding_data(const connection::ConnectionStream& stream);

inline bool stream_is_tls(const connection::ConnectionStream& stream) noexcept { return stream.is_tls(); }

// Other streams have no TLS form.
template <typename Stream>
bool stream_is_tls(const Stream&) noexcept {
    return false;
}
template <typename Stream>
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> accept_tls(Stream&, boost::asio::ssl::context&) {
    co_return std::unexpected(errors::BoxedError(errors::TextError("TLS is not available on this stream")));
}
template <typename Stream>
std::optional<std::vector<std::uint8_t>> channel_binding_data(const Stream&) {
    return std::nullopt;
}

}  // namespace tyrn::handshake

#include "tyrn/handshake/impl/client_handshake_impl.hpp"
