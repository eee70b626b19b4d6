#pragma once
// The client's start-up exchange without I/O: the StartupMessage it sends,
// and its decision on each server message until ReadyForQuery. Only a server
// that admits the user at once (AuthenticationOk) lets it through: any other
// authentication request fails the start-up, since the client sends no
// password.

#include <cstddef>
#include <span>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "pg_wire/config.hpp"
#include "pg_wire/error.hpp"
#include "protocol/message_kind.hpp"

namespace pg_wire {

// The StartupMessage with "client_encoding" = "UTF8", "user" and "database",
// in this order, written at the start of `buffer`; its size.
errors::Result<std::size_t, errors::IoError> write_startup(const ConnectConfig& config, std::span<std::byte> buffer);

// The start-up exchange's states, one per point where it waits.
enum class StartupState {
    Authenticating,  // waiting for the server's Authentication message
    Settling,        // admitted; ParameterStatus and BackendKeyData until ReadyForQuery
    Ready,           // ReadyForQuery arrived: the connection takes statements
};

// Moves `state` on by one received message; an error ends the start-up.
errors::Result<void, Error> on_startup_message(StartupState& state, protocol::BackendMessageKind kind,
                                               std::span<const std::byte> body);

// The ErrorResponse body as an error (or why it cannot be read).
Error server_error(std::span<const std::byte> body);

}  // namespace pg_wire
