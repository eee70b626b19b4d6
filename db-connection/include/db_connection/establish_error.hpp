/*
 * Turns each way that opening a backend can fail into a typed value. Code that hits a failure
 * builds one of the small structs in error_variants, which carries only what is needed to report
 * it: a lower-level error, a server message or an offending byte. Error holds exactly one of them,
 * so callers can branch on its kind or print its message. Failures inside the SCRAM exchange take
 * one layer more: ScramClientError says which step failed and travels as the source of
 * ScramProcessing.
 */
#pragma once
// Why one protocol step of opening a backend failed: the StartupMessage, the
// login (authentication requests and their answers), the SSLRequest and the
// server's replies up to ReadyForQuery. `servers_pool::server` wraps it into
// the phase of the attempt (ServerEstablishError).

#include <cstdint>
#include <string>

#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "protocol/load_error.hpp"
#include "protocol/message_kind.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/parse_authentication.hpp"

namespace db_connection::establish {

// Why a SCRAM step of the client failed.
class ScramClientError final : public errors::Error {
public:
    // WrongState fills action_ and state_ and has no source; Core and Verification leave both
    // strings empty and carry the underlying error instead.
    enum class Kind { WrongState, Core, Verification };

    // Requested action "server first" doesn't match current state "uninitialized"
    static ScramClientError wrong_state(std::string action, std::string state);
    // "SCRAM handshake terminated with an error"
    static ScramClientError core(errors::BoxedError source);
    // "Authentication attempt failed"
    static ScramClientError verification(errors::BoxedError source);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    // The pointer refers into this object, so it is valid only as long as the error itself lives.
    // It is null for WrongState, which has no deeper cause.
    const errors::Error* source() const noexcept override { return source_ ? &*source_ : nullptr; }

private:
    // Private, so that the three factories are the only way to build a fresh error and the kind
    // agrees with the fields that are set.
    ScramClientError(Kind kind, std::string action, std::string state, std::optional<errors::BoxedError> source)
        : kind_(kind), action_(std::move(action)), state_(std::move(state)), source_(std::move(source)) {}

    Kind kind_;
    std::string action_;
    std::string state_;
    std::optional<errors::BoxedError> source_;
};

namespace error_variants {
struct Startup {
    errors::IoError source;
};
struct Auth {
    protocol::auth::Error source;
};
// auth_kind is the name of the request without its data, for example "GSS" or "GSSContinue".
struct UnsupportedAuth {
    std::string auth_kind;
};
// Raised when channel binding data is at hand and the server offers neither of the two SCRAM
// mechanisms.
struct UnsupportedSASL {};
// The server asked for a cleartext, MD5 or SCRAM answer, but the login state holds no password.
struct NoPassword {};
struct AuthSending {
    errors::IoError source;
};
struct AuthErrorParse {
    postgre_sql_errors::ParseError source;
};
struct AuthErrorResponse {
    postgre_sql_errors::PostgreError message;
};
struct StartupBuilding {
    errors::IoError source;
};
struct UnexpectedPacketKind {
    protocol::BackendMessageKind kind;
};
struct InvalidLength {
    std::int32_t length;
};
struct ReadyForQueryUnknown {
    std::uint8_t kind;
};
struct ReadyForQueryErrorResponse {
    postgre_sql_errors::PostgreError message;
};
// The cleartext answer could not be written into the buffer; nothing has been sent at this point.
// MD5Error is the same for the hashed answer.
struct PlaintextError {
    errors::IoError source;
};
struct MD5Error {
    errors::IoError source;
};
struct LoginPacketLoad {
    protocol::LoadError source;
};
struct WaitReadyPacketLoad {
    protocol::LoadError source;
};
struct BackendKeyDataParsing {};
struct ParameterStatusParsing {
    protocol::parameter_status::ParseError source;
};
// A SASL request arrived while an exchange was already recorded. A failed exchange counts as well,
// because it leaves the state at Uninitialized and not at NoExchange.
struct ScramAlreadyInit {};
// A later SCRAM step, or its derived keys, came while no exchange was recorded: before a SASL
// request, or after a verified SASLFinal.
struct ScramNotInit {};
struct ScramProcessing {
    ScramClientError source;
};
struct ScramWriteFirstMessage {
    errors::IoError source;
};
struct ScramWriteFinalMessage {
    errors::IoError source;
};
struct SendSslRequest {
    errors::IoError source;
};
struct ReadSslResponse {
    errors::IoError source;
};
struct UnknownSslResponse {
    std::uint8_t response;
};
// AuthenticationOk before the server proved, with a verified SASLFinal,
// that it knows the password.
struct ScramIncomplete {};

// The enumerators stand in the same order as the alternatives listed for Error below. Keep both
// lists in step when adding one.
enum class Kind {
    Startup,
    Auth,
    UnsupportedAuth,
    UnsupportedSASL,
    NoPassword,
    AuthSending,
    AuthErrorParse,
    AuthErrorResponse,
    StartupBuilding,
    UnexpectedPacketKind,
    InvalidLength,
    ReadyForQueryUnknown,
    ReadyForQueryErrorResponse,
    PlaintextError,
    MD5Error,
    LoginPacketLoad,
    WaitReadyPacketLoad,
    BackendKeyDataParsing,
    ParameterStatusParsing,
    ScramAlreadyInit,
    ScramNotInit,
    ScramProcessing,
    ScramWriteFirstMessage,
    ScramWriteFinalMessage,
    SendSslRequest,
    ReadSslResponse,
    UnknownSslResponse,
    ScramIncomplete,
};
}  // namespace error_variants

class Error final
    : public errors::VariantError<
          error_variants::Kind, error_variants::Startup, error_variants::Auth, error_variants::UnsupportedAuth,
          error_variants::UnsupportedSASL, error_variants::NoPassword, error_variants::AuthSending,
          error_variants::AuthErrorParse, error_variants::AuthErrorResponse, error_variants::StartupBuilding,
          error_variants::UnexpectedPacketKind, error_variants::InvalidLength, error_variants::ReadyForQueryUnknown,
          error_variants::ReadyForQueryErrorResponse, error_variants::PlaintextError, error_variants::MD5Error,
          error_variants::LoginPacketLoad, error_variants::WaitReadyPacketLoad, error_variants::BackendKeyDataParsing,
          error_variants::ParameterStatusParsing, error_variants::ScramAlreadyInit, error_variants::ScramNotInit,
          error_variants::ScramProcessing, error_variants::ScramWriteFirstMessage,
          error_variants::ScramWriteFinalMessage, error_variants::SendSslRequest, error_variants::ReadSslResponse,
          error_variants::UnknownSslResponse, error_variants::ScramIncomplete> {
public:
    using VariantError::VariantError;
    // Describes this layer only. An underlying I/O, load or SCRAM error is left to the source
    // chain, while an error response of the server is put into the text itself.
    std::string message() const override;
};

// A byte as a quoted, escaped character: 'X', '\n', '\''.
std::string quoted_char(std::uint8_t byte);

}  // namespace db_connection::establish
