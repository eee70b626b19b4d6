// Texts of the relay's errors.
#include "relay/relay_error.hpp"

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"

namespace relay {

// Turns the relay's errors into texts by visiting the variant each one holds. There is no
// catch-all handler, so a new alternative needs its own text here. A text covers its own level
// only: a cause carried inside is left out.
std::string ClientPacketError::message() const {
    return std::visit(errors::Overloaded{
                          [](const FetchHeader&) { return std::string("Unable to fetch a message header"); },
                          [](const InvalidKind&) { return std::string("Invalid packet kind"); },
                          [](const InvalidLength& e) { return fmt::format("Invalid packet length ({})", e.length); },
                      },
                      variant());
}

// Handlers with an unnamed argument drop what the error carries. A backend message with length 3
// arrives as PrepareServerMessage around InvalidLength: this gives the general sentence, and the 3
// shows only in the inner error's message.
std::string RelayError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const Relay&) { return std::string("Error while relaying data"); },
            [](const Wait&) { return std::string("Error while waiting for input"); },
            [](const EmptyReadyForQuery&) { return std::string("Received a ready-for-query message without a body"); },
            [](const UnknownReadyForQuery& e) {
                // The status is a raw byte that parse_readiness refused. Formatted directly as an
                // unsigned byte it would print as a number, 88 for an X, hence the conversion to a
                // character.
                return fmt::format("Received a ready-for-query message with unknown status: {}",
                                   c_strings::latin1_char(e.status));
            },
            [](const BackendObtain&) { return std::string("No backend is available"); },
            [](const PrepareClientMessage&) { return std::string("Unable to prepare a client message to transfer"); },
            [](const PrepareServerMessage&) { return std::string("Unable to prepare a server message to transfer"); },
            [](const CancelWhileObtain&) {
                return std::string("Received a cancel request while looking for a backend");
            },
            [](const Writing& e) { return fmt::format("Writing error (length = {})", e.length); },
            [](const Base64Decode&) { return std::string("Base64 decode error"); },
            [](const InvalidPacket&) { return std::string("Invalid packet kind"); },
            [](const CopyMessage&) { return std::string("Can't create a copy of a source message"); },
            [](const SettingsRefused&) { return std::string("The server refused the client's session settings"); },
            [](const SettingsExchange&) { return std::string("Unable to set the client's session settings"); },
        },
        variant());
}

// Every kind other than Serialization reads as Send, so a further kind needs its own branch.
std::string ResponseError::message() const { return kind_ == Kind::Serialization ? "Serialization" : "Send"; }

}  // namespace relay
