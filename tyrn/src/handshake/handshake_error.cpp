// Display texts of the handshake's errors.
#include "tyrn/handshake/handshake_error.hpp"

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"

namespace tyrn::handshake {

// Turns whichever alternative the error holds into one line of English for logs and error chains.
// std::visit picks the matching lambda, and most texts are fixed while a few add values stored in
// the error. Several alternatives, such as WriteResponse, are built with an underlying error that
// the text leaves out, so a caller who wants the cause has to look beyond this message.
std::string HandshakeError::message() const {
    // Overload resolution has to find a lambda for every alternative of the variant. An
    // alternative added without one fails to compile here, instead of giving an empty text at run
    // time.
    return std::visit(
        errors::Overloaded{
            [](const HeaderRead&) -> std::string { return "I/O error while reading header"; },
            [](const BodyRead&) -> std::string { return "I/O error while reading body"; },
            [](const BufferTooShort& e) -> std::string {
                return fmt::format("Provided buffer is too short: {} bytes required", e.required);
            },
            [](const InvalidRawLength& e) -> std::string {
                return fmt::format("Invalid raw length: {}", e.raw_length);
            },
            [](const ParametersParse&) -> std::string { return "Parameters parsing error"; },
            [](const MissingUser&) -> std::string { return "Missing 'user' connection parameter"; },
            [](const SendResponse&) -> std::string { return "I/O error while sending response"; },
            [](const WriteResponse&) -> std::string { return "Error while writing response to a buffer"; },
            [](const WriteBackendKeyData&) -> std::string { return "Error while writing BackendKeyData to a buffer"; },
            [](const AuthenticationFailed& e) -> std::string {
                // The reason is set where the step failed. A failing salt generator, for instance,
                // gives "Authentication failed (The cryptographic random generator failed)".
                return fmt::format("Authentication failed ({})", e.reason);
            },
            [](const CancelProcessId&) -> std::string {
                return "Unable to read a process ID of the target backend requested to cancel its computation.";
            },
            [](const CancelSecretKey&) -> std::string {
                return "Unable to read a secret key of the target backend requested to cancel its computation.";
            },
            [](const LoadAuthResponse&) -> std::string {
                return "Unable to load an authentication response from a client";
            },
            [](const UnknownUserDatabase& e) -> std::string {
                // User and database arrive as raw bytes from the client, so they pass through
                // quoted_escaped before they join the text.
                return fmt::format("Unknown user-database pair: user {}, db {}",
                                   c_strings::quoted_escaped(e.user.bytes()),
                                   c_strings::quoted_escaped(e.database.bytes()));
            },
            [](const TlsInsideTls&) -> std::string { return "TLS session requested inside the TLS session"; },
            [](const TlsAccept&) -> std::string { return "Unable to accept a TLS connection"; },
            [](const TlsRequired&) -> std::string {
                return "Only TLS connections are supported, but the client hasn't requested a TLS session";
            },
            [](const UnexpectedSaslResponse& e) -> std::string {
                return fmt::format("Unexpected response to a SASL auth request: {}", protocol::display_text(e.kind));
            },
            [](const SaslInitialResponse&) -> std::string { return "Unable to parse a SASLInitialResponse packet"; },
            [](const SaslClientFirst&) -> std::string { return "Can't handle the SASL client first message"; },
            [](const SaslClientFinal&) -> std::string { return "Can't handle the SASL client final message"; },
            [](const TimedOut& e) -> std::string {
                // count() returns the bare number of ticks, so the printed unit is right only
                // while the limit is held in milliseconds. A change of its duration type needs a
                // change here.
                return fmt::format("Start-up not completed within {} ms", e.limit.count());
            },
            [](const UnsupportedProtocol& e) -> std::string {
                // The two halves are the ones protocol_version splits out of the start-up code, so
                // a code of 131072 (0x00020000) reads as 2.0.
                return fmt::format("Unsupported frontend protocol {}.{}", e.major, e.minor);
            },
        },
        variant());
}

}  // namespace tyrn::handshake
