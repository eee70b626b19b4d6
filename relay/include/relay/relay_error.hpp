#pragma once
// How a relay ended, as one error value whose cause chain the session logs;
// why a client or server message could not be prepared; why an error
// response could not reach the client.

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "msg_relay/buffer_error.hpp"
#include "msg_relay/message_error.hpp"
#include "servers_pool/pool/obtain_error.hpp"

namespace relay {

namespace client_packet_error_variants {
struct FetchHeader {
    msg_relay::BufferError source;
};
struct InvalidKind {
    std::uint8_t type = 0;  // the message's type byte
};
struct InvalidLength {
    std::int32_t length;
};
enum class Kind { FetchHeader, InvalidKind, InvalidLength };
}  // namespace client_packet_error_variants

// Why a message read by the relay (from the client or the server) could not
// be prepared for passing on.
class ClientPacketError final
    : public errors::VariantError<client_packet_error_variants::Kind, client_packet_error_variants::FetchHeader,
                                  client_packet_error_variants::InvalidKind,
                                  client_packet_error_variants::InvalidLength> {
public:
    using FetchHeader = client_packet_error_variants::FetchHeader;
    using InvalidKind = client_packet_error_variants::InvalidKind;
    using InvalidLength = client_packet_error_variants::InvalidLength;
    using VariantError::VariantError;

    // "Unable to fetch a message header", "Invalid packet kind", "Invalid packet length ({})".
    std::string message() const override;
};

namespace relay_error_variants {
struct Relay {
    msg_relay::MessageError source;
};
struct Wait {
    errors::IoError source;
};
struct EmptyReadyForQuery {};
struct UnknownReadyForQuery {
    std::uint8_t status;
};
struct BackendObtain {
    servers_pool::pool::ObtainError source;
};
struct PrepareClientMessage {
    ClientPacketError source;
};
struct PrepareServerMessage {
    ClientPacketError source;
};
struct CancelWhileObtain {};
struct Writing {
    std::uint64_t length;
    errors::IoError source;
};
struct Base64Decode {
    errors::TextError source;
};
struct InvalidPacket {
    std::uint8_t byte;
};
struct CopyMessage {
    errors::IoError source;
};
// The server refused a client's session setting; the client was told why.
struct SettingsRefused {};
// Setting a client's session settings on a backend failed on the way.
struct SettingsExchange {
    errors::IoError source;
};
enum class Kind {
    Relay,
    Wait,
    EmptyReadyForQuery,
    UnknownReadyForQuery,
    BackendObtain,
    PrepareClientMessage,
    PrepareServerMessage,
    CancelWhileObtain,
    Writing,
    Base64Decode,
    InvalidPacket,
    CopyMessage,
    SettingsRefused,
    SettingsExchange,
};
}  // namespace relay_error_variants

class RelayError final
    : public errors::VariantError<relay_error_variants::Kind, relay_error_variants::Relay, relay_error_variants::Wait,
                                  relay_error_variants::EmptyReadyForQuery, relay_error_variants::UnknownReadyForQuery,
                                  relay_error_variants::BackendObtain, relay_error_variants::PrepareClientMessage,
                                  relay_error_variants::PrepareServerMessage, relay_error_variants::CancelWhileObtain,
                                  relay_error_variants::Writing, relay_error_variants::Base64Decode,
                                  relay_error_variants::InvalidPacket, relay_error_variants::CopyMessage,
                                  relay_error_variants::SettingsRefused, relay_error_variants::SettingsExchange> {
public:
    using Relay = relay_error_variants::Relay;
    using Wait = relay_error_variants::Wait;
    using EmptyReadyForQuery = relay_error_variants::EmptyReadyForQuery;
    using UnknownReadyForQuery = relay_error_variants::UnknownReadyForQuery;
    using BackendObtain = relay_error_variants::BackendObtain;
    using PrepareClientMessage = relay_error_variants::PrepareClientMessage;
    using PrepareServerMessage = relay_error_variants::PrepareServerMessage;
    using CancelWhileObtain = relay_error_variants::CancelWhileObtain;
    using Writing = relay_error_variants::Writing;
    using Base64Decode = relay_error_variants::Base64Decode;
    using InvalidPacket = relay_error_variants::InvalidPacket;
    using CopyMessage = relay_error_variants::CopyMessage;
    using SettingsRefused = relay_error_variants::SettingsRefused;
    using SettingsExchange = relay_error_variants::SettingsExchange;
    using VariantError::VariantError;

    std::string message() const override;
};

// Why the ErrorResponse for a failed obtain did not reach the client.
class ResponseError final : public errors::Error {
public:
    enum class Kind { Serialization, Send };
    static ResponseError serialization() { return ResponseError(Kind::Serialization, std::nullopt); }
    static ResponseError send(errors::IoError source) { return ResponseError(Kind::Send, std::move(source)); }

    Kind kind() const noexcept { return kind_; }
    // "Serialization" or "Send".
    std::string message() const override;
    const errors::Error* source() const noexcept override { return source_ ? &*source_ : nullptr; }

private:
    ResponseError(Kind kind, std::optional<errors::IoError> source) : kind_(kind), source_(std::move(source)) {}
    Kind kind_;
    std::optional<errors::IoError> source_;
};

}  // namespace relay
