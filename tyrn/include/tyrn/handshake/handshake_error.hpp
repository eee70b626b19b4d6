/*
 * Represents the end of a start-up as plain values: a success is a HandshakeOutcome holding one of
 * two structs, a failure is a HandshakeError holding exactly one payload struct. A payload keeps
 * the lower layer's own error as `source` where there is one, or else the numbers or names that
 * describe the failure. The payload structs stand in a namespace of their own and are aliased
 * again inside HandshakeError, so that code can return
 * std::unexpected(HandshakeError::BufferTooShort{41}) and let it convert.
 */
#pragma once
// What the client handshake ends with: the outcome of a connection that
// authenticated or asked to cancel, or why the start-up failed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "msg_relay/buffer_error.hpp"
#include "protocol/load_error.hpp"
#include "protocol/message_kind.hpp"
#include "protocol/startup_parameters.hpp"
#include "protocol/sasl_initial_response.hpp"
#include "relay/session_settings.hpp"
#include "scram_sha_256/server.hpp"

namespace tyrn::handshake {

// The client authenticated and received its closing messages, or, when it
// asked for session settings, AuthenticationOk only: the session sends the
// rest once a backend took its settings (`write_session_start`).
struct HandshakeReady {
    std::optional<std::string> application_name;
    // An owned string like `database` below, not a view: the start-up buffer is reused from offset
    // 0 by later reads and writes.
    c_strings::CString user;
    c_strings::CString database;
    relay::SessionSettings settings;
};

// The first message was a CancelRequest; nothing was sent back.
struct HandshakeCancel {
    // Together with `secret_key` this makes up the CancelKey to look up with find_cancel_sender.
    std::int32_t process_id;
    std::int32_t secret_key;
};

// A cancel request counts as a success here, not as an error, so a caller must test which
// alternative is held before it treats the client as authenticated.
struct HandshakeOutcome {
    std::variant<HandshakeReady, HandshakeCancel> value;
};

// The variants of `HandshakeError`, named again inside it.
namespace handshake_error_variants {

struct HeaderRead {
    msg_relay::BufferError source;
};
struct BodyRead {
    msg_relay::BufferError source;
};
// `required` is the size needed, not the size found: the MD5 step reports 41 for any shorter
// buffer.
struct BufferTooShort {
    std::size_t required;
};
struct InvalidRawLength {
    std::int32_t raw_length;
};
struct ParametersParse {
    protocol::UnexpectedEnd source;
};
struct MissingUser {};
// The message was built, but writing it to the stream failed, so the client may have received part
// of it or nothing.
struct SendResponse {
    errors::IoError source;
};
// The message could not be built in the buffer, so none of it was sent; compare SendResponse,
// where the stream failed.
struct WriteResponse {
    errors::IoError source;
};
struct WriteBackendKeyData {
    errors::IoError source;
};
// The authentication steps return this after they have sent the client an error; `reason` is a
// short fixed text such as "Invalid credentials". If sending that error fails, the send's failure
// is returned instead.
struct AuthenticationFailed {
    std::string reason;
};
struct CancelProcessId {
    errors::IoError source;
};
struct CancelSecretKey {
    errors::IoError source;
};
// Reading the client's next message during the MD5 or SCRAM exchange failed.
struct LoadAuthResponse {
    protocol::LoadError source;
};
struct UnknownUserDatabase {
    c_strings::CString user;
    c_strings::CString database;
};
struct TlsInsideTls {};
struct TlsAccept {
    errors::BoxedError source;  // the stream layer's TLS error
};
struct TlsRequired {};
// A SCRAM answer was not of kind Password. The MD5 step reports the same situation as
// AuthenticationFailed, and only there is the client sent an error.
struct UnexpectedSaslResponse {
    protocol::FrontendMessageKind kind;
};
struct SaslInitialResponse {
    protocol::ParseSASLInitialResponseError source;
};
struct SaslClientFirst {
    scram_sha_256::ProcessClientFirstError source;
};
// Covers a wrong proof as well as other failures of the last SCRAM step; the variant inside
// `source` tells them apart.
struct SaslClientFinal {
    scram_sha_256::ProcessClientFinalError source;
};
// The whole start-up, TLS included, took longer than the session allows.
struct TimedOut {
    // The limit that was exceeded, not the time that passed. The handshake has no timer, so this
    // error comes from whoever bounds it.
    std::chrono::milliseconds limit;
};
// A StartupMessage for another major protocol version than 3.
struct UnsupportedProtocol {
    // The version word of a StartupMessage has the major number in its upper 16 bits and the minor
    // in its lower 16: 131072 (0x00020000) is major 2, minor 0.
    std::uint16_t major;
    std::uint16_t minor;
};

// In the order of the variants.
enum class Kind {
    // Positions must match the template arguments of HandshakeError: HeaderRead is 0 and
    // UnsupportedProtocol is 22 in both lists. Inserting a name in one list alone shifts every
    // later pair.
    HeaderRead,
    BodyRead,
    BufferTooShort,
    InvalidRawLength,
    ParametersParse,
    MissingUser,
    SendResponse,
    WriteResponse,
    WriteBackendKeyData,
    AuthenticationFailed,
    CancelProcessId,
    CancelSecretKey,
    LoadAuthResponse,
    UnknownUserDatabase,
    TlsInsideTls,
    TlsAccept,
    TlsRequired,
    UnexpectedSaslResponse,
    SaslInitialResponse,
    SaslClientFirst,
    SaslClientFinal,
    TimedOut,
    UnsupportedProtocol,
};

}  // namespace handshake_error_variants

// The payload structs are defined ahead of this class because its base class takes them as
// template arguments, which cannot name members of a class not yet defined. A new failure needs a
// struct, an enumerator and a template argument at the same position, an alias below, and a text
// in message().
class HandshakeError final
    : public errors::VariantError<
          handshake_error_variants::Kind, handshake_error_variants::HeaderRead, handshake_error_variants::BodyRead,
          handshake_error_variants::BufferTooShort, handshake_error_variants::InvalidRawLength,
          handshake_error_variants::ParametersParse, handshake_error_variants::MissingUser,
          handshake_error_variants::SendResponse, handshake_error_variants::WriteResponse,
          handshake_error_variants::WriteBackendKeyData, handshake_error_variants::AuthenticationFailed,
          handshake_error_variants::CancelProcessId, handshake_error_variants::CancelSecretKey,
          handshake_error_variants::LoadAuthResponse, handshake_error_variants::UnknownUserDatabase,
          handshake_error_variants::TlsInsideTls, handshake_error_variants::TlsAccept,
          handshake_error_variants::TlsRequired, handshake_error_variants::UnexpectedSaslResponse,
          handshake_error_variants::SaslInitialResponse, handshake_error_variants::SaslClientFirst,
          handshake_error_variants::SaslClientFinal, handshake_error_variants::TimedOut,
          handshake_error_variants::UnsupportedProtocol> {
public:
    using HeaderRead = handshake_error_variants::HeaderRead;
    using BodyRead = handshake_error_variants::BodyRead;
    using BufferTooShort = handshake_error_variants::BufferTooShort;
    using InvalidRawLength = handshake_error_variants::InvalidRawLength;
    using ParametersParse = handshake_error_variants::ParametersParse;
    using MissingUser = handshake_error_variants::MissingUser;
    using SendResponse = handshake_error_variants::SendResponse;
    using WriteResponse = handshake_error_variants::WriteResponse;
    using WriteBackendKeyData = handshake_error_variants::WriteBackendKeyData;
    using AuthenticationFailed = handshake_error_variants::AuthenticationFailed;
    using CancelProcessId = handshake_error_variants::CancelProcessId;
    using CancelSecretKey = handshake_error_variants::CancelSecretKey;
    using LoadAuthResponse = handshake_error_variants::LoadAuthResponse;
    using UnknownUserDatabase = handshake_error_variants::UnknownUserDatabase;
    using TlsInsideTls = handshake_error_variants::TlsInsideTls;
    using TlsAccept = handshake_error_variants::TlsAccept;
    using TlsRequired = handshake_error_variants::TlsRequired;
    using UnexpectedSaslResponse = handshake_error_variants::UnexpectedSaslResponse;
    using SaslInitialResponse = handshake_error_variants::SaslInitialResponse;
    using SaslClientFirst = handshake_error_variants::SaslClientFirst;
    using SaslClientFinal = handshake_error_variants::SaslClientFinal;
    using TimedOut = handshake_error_variants::TimedOut;
    using UnsupportedProtocol = handshake_error_variants::UnsupportedProtocol;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace tyrn::handshake
