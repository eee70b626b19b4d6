#pragma once
// The relay's steps and helpers, shared by its source files.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "relay/relay.hpp"
#include "servers_pool/pool/backend_request.hpp"

namespace relay::detail {

inline constexpr const char* target = "relay";

// An empty batch copy with room for 66,560 bytes: storage a finished
// exchange gave back on this worker when there is some (nearly every batch
// is copied, and this spares allocating the room each time), else new.
MessageCopy take_message_copy();
// Keeps the storage of a copy whose batch is done for the next batch on
// this worker (a few at most; the rest is freed).
void give_back_message_copy(MessageCopy copy) noexcept;

// Writes what the tracker knows into the held backend's marks, which the
// pool reads when the backend is given back (at any await of the relay).
void apply_marks(const Relay& relay, PooledBackend& backend) noexcept;
// Whether the relay keeps its backend at the end of an exchange.
bool keeps_backend(const Relay& relay) noexcept;

// A backend of the pool, or how obtaining it ended the relay. An idle
// backend that holds input nobody asked for (the FATAL of a terminated
// backend, or its closed connection) is closed, and the next one taken.
boost::asio::awaitable<errors::Result<PooledBackend, RelayError>> obtain_live_backend(
    Relay& relay, servers_pool::pool::BackendRequestKind kind);
// A live backend as above, holding the client's settings.
boost::asio::awaitable<errors::Result<PooledBackend, RelayError>> obtain_backend(
    Relay& relay, servers_pool::pool::BackendRequestKind kind);
// Makes the backend hold the client's settings and nothing another client
// set: one round trip when they differ (or `every`: all of them are set),
// none otherwise. A refusal is sent to the client as FATAL.
boost::asio::awaitable<errors::Result<SessionSettings, RelayError>> put_client_settings(Relay& relay,
                                                                                        PooledBackend& backend,
                                                                                        bool every);
// Whether the backend needs the exchange above for this client.
inline bool settings_differ(const Relay& relay, PooledBackend& backend) noexcept {
    const servers_pool::server::Backend& held = backend.backend();
    return held.settings_unknown ||
           (relay.args.settings ? *relay.args.settings != held.settings : !held.settings.empty());
}
// One backend of the pool as it comes, its socket still on the event loop
// that used it last.
boost::asio::awaitable<errors::Result<PooledBackend, RelayError>> obtain_from_pool(
    Relay& relay, servers_pool::pool::BackendRequestKind kind);

// The client's socket moved onto the relay's current worker; a failure is
// logged (the socket stays where it was, or is closed).
boost::asio::awaitable<void> adopt_client_stream(Relay& relay);

// FATAL 58000 "Unable to obtain a backend" with the error's detail.
postgre_sql_errors::PostgreError obtain_error_response(const servers_pool::pool::ObtainError& error);

// Writes one ErrorResponse to the client; the failure, when there is one.
boost::asio::awaitable<std::optional<ResponseError>> send_error_response(
    connection::ConnectionStream& client, const postgre_sql_errors::PostgreError& record);

// Tells the client that its server connection was lost and nothing could
// take its place; failures are only logged.
boost::asio::awaitable<void> send_backend_lost(Relay& relay);

boost::asio::awaitable<errors::Result<RelayState, RelayError>> relay_client_to_server(Relay& relay,
                                                                                      ClientToServer state);
boost::asio::awaitable<errors::Result<RelayState, RelayError>> relay_server_to_client(Relay& relay,
                                                                                      ServerToClient state);

}  // namespace relay::detail
