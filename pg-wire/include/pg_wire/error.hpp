#pragma once
// The error of the PostgreSQL client: one enumeration for connecting, the
// start-up exchange and statements, shared by the wire steps and the client.

#include <string>

#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "protocol/load_error.hpp"
#include "protocol/message_kind.hpp"

namespace pg_wire {

// The variants of `Error`, named again inside it.
namespace error_variants {

// The connection string cannot be used.
struct InvalidConfig {
    std::string reason;
};
// No TCP connection could be opened.
struct Connect {
    std::string address;
    errors::IoError source;
};
// Sending to the server failed.
struct Send {
    errors::IoError source;
};
// Receiving a message from the server failed.
struct Receive {
    protocol::LoadError source;
};
// The server asks for authentication; this client sends no password.
struct AuthenticationRequested {
    std::string method;
};
// The server answered with an ErrorResponse.
struct Server {
    postgre_sql_errors::PostgreErrorCause source;
};
// A message the exchange does not allow at this point.
struct UnexpectedMessage {
    protocol::BackendMessageKind kind;
    std::string during;
};
// A message whose body cannot be read.
struct Malformed {
    std::string what;
};
// The connection was left out of step or has ended; it takes no more statements.
struct Closed {};

// In the order of the variants.
enum class Kind {
    InvalidConfig,
    Connect,
    Send,
    Receive,
    AuthenticationRequested,
    Server,
    UnexpectedMessage,
    Malformed,
    Closed
};

}  // namespace error_variants

class Error final
    : public errors::VariantError<
          error_variants::Kind, error_variants::InvalidConfig, error_variants::Connect, error_variants::Send,
          error_variants::Receive, error_variants::AuthenticationRequested, error_variants::Server,
          error_variants::UnexpectedMessage, error_variants::Malformed, error_variants::Closed> {
public:
    using InvalidConfig = error_variants::InvalidConfig;
    using Connect = error_variants::Connect;
    using Send = error_variants::Send;
    using Receive = error_variants::Receive;
    using AuthenticationRequested = error_variants::AuthenticationRequested;
    using Server = error_variants::Server;
    using UnexpectedMessage = error_variants::UnexpectedMessage;
    using Malformed = error_variants::Malformed;
    using Closed = error_variants::Closed;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace pg_wire
