// The texts of the protocol-step errors of opening a backend.
#include "db_connection/establish_error.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace db_connection::establish {

// Both names end up in quotes in the message, so callers pass readable phrases such as "derived
// keys" and the result of scram_state_name.
ScramClientError ScramClientError::wrong_state(std::string action, std::string state) {
    return ScramClientError(Kind::WrongState, std::move(action), std::move(state), std::nullopt);
}

// The step itself was due, but the SCRAM library refused: no nonce could be generated, or the
// server-first-message was not acceptable.
ScramClientError ScramClientError::core(errors::BoxedError source) {
    return ScramClientError(Kind::Core, {}, {}, std::move(source));
}

// Kept apart from core because here the exchange ran to its end and the check of the server's
// final message failed.
ScramClientError ScramClientError::verification(errors::BoxedError source) {
    return ScramClientError(Kind::Verification, {}, {}, std::move(source));
}

std::string ScramClientError::message() const {
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // without a text.
    switch (kind_) {
        case Kind::WrongState:
            return fmt::format("Requested action \"{}\" doesn't match current state \"{}\"", action_, state_);
        case Kind::Core: return "SCRAM handshake terminated with an error";
        case Kind::Verification: return "Authentication attempt failed";
    }
    // Reached only if kind_ holds a value outside the enumeration; the function still has to
    // return something.
    return {};
}

std::string quoted_char(std::uint8_t byte) {
    std::string text = "'";
    const char c = static_cast<char>(byte);
    // The single quote is the delimiter here, so it has to be escaped: byte 0x27 becomes '\'' in
    // the output.
    if (c == '\'') {
        text += "\\'";
    } else if (c == '"') {
        // A double quote can't end a single-quoted character, so it is added as it is and doesn't
        // go through append_escaped.
        text += '"';
    } else {
        errors::append_escaped(text, c);
    }
    text += '\'';
    return text;
}

// Picks the text by the type held in the variant. There is no catch-all handler, so a new variant
// without its own lambda fails to compile.
std::string Error::message() const {
    namespace v = error_variants;
    using postgre_sql_errors::display_text;
    return std::visit(
        errors::Overloaded{
            [](const v::Startup&) { return std::string("Sending startup message error"); },
            [](const v::Auth&) { return std::string("Auth parse error"); },
            [](const v::UnsupportedAuth& e) { return fmt::format("Unsupported auth kind requested: {}", e.auth_kind); },
            [](const v::UnsupportedSASL&) {
                return std::string("No supported SASL authentication mechanisms provided");
            },
            [](const v::NoPassword&) { return std::string("Password requested, but no password provided"); },
            [](const v::AuthSending&) { return std::string("Unable to send auth response"); },
            [](const v::AuthErrorParse&) { return std::string("Received an error message, but unable to parse it"); },
            [](const v::AuthErrorResponse& e) {
                // The server's own words are included, because this variant keeps the parsed
                // message as plain data and they usually tell the user what to correct.
                return fmt::format("Received an error response while waiting for an authentication message: {}",
                                   display_text(e.message));
            },
            [](const v::StartupBuilding&) { return std::string("I/O error during building a startup message"); },
            [](const v::UnexpectedPacketKind& e) {
                return fmt::format("Expected Authentication message, got {}", protocol::display_text(e.kind));
            },
            [](const v::InvalidLength& e) { return fmt::format("Invalid length in header: {}", e.length); },
            [](const v::ReadyForQueryUnknown& e) {
                // quoted_char brings its own quotes, so the format string has none: a byte 'X'
                // gives "Unknown ready-for-query ID: 'X'".
                return fmt::format("Unknown ready-for-query ID: {}", quoted_char(e.kind));
            },
            [](const v::ReadyForQueryErrorResponse& e) {
                return fmt::format("Received an error response while waiting for an ready-for-query message: {}",
                                   display_text(e.message));
            },
            [](const v::PlaintextError&) { return std::string("Buffer is too short for a plaintext password"); },
            [](const v::MD5Error&) { return std::string("Buffer is too short for an md5 password"); },
            [](const v::LoginPacketLoad&) { return std::string("Login packet loading error"); },
            [](const v::WaitReadyPacketLoad&) {
                return std::string("Packet loading error while waiting for ready-for-query");
            },
            [](const v::BackendKeyDataParsing&) { return std::string("Failed to parse a BackendKeyData packet"); },
            [](const v::ParameterStatusParsing&) { return std::string("Failed to parse a ParameterStatus packet"); },
            [](const v::ScramAlreadyInit&) { return std::string("SASL SCRAM has been already initialized"); },
            [](const v::ScramNotInit&) { return std::string("SASL SCRAM hasn't been initialized"); },
            [](const v::ScramProcessing&) { return std::string("SASL SCRAM processing error"); },
            [](const v::ScramWriteFirstMessage&) { return std::string("Unable to write the first SCRAM message"); },
            [](const v::ScramWriteFinalMessage&) { return std::string("Unable to write the final SCRAM message"); },
            [](const v::SendSslRequest&) { return std::string("Unable to send an SSL request"); },
            [](const v::ReadSslResponse&) { return std::string("Unable to read a response to the SSL request"); },
            [](const v::UnknownSslResponse& e) {
                // Shows the byte twice, first raw and then escaped: 'X' gives "Unknown SSL
                // response 'X' ('X')". For a control character such as a line feed only the second
                // form is readable.
                return fmt::format("Unknown SSL response '{}' ({})", static_cast<char>(e.response),
                                   quoted_char(e.response));
            },
            [](const v::ScramIncomplete&) {
                // Takes no source: the server sent a well-formed AuthenticationOk, and the refusal
                // comes from the order of the messages alone.
                return std::string("Authentication completed before the server proved its SCRAM signature");
            },
        },
        variant());
}

}  // namespace db_connection::establish
