#pragma once
// The two families of typed messages: what clients send and what servers
// send. Several type bytes mean different things in the two directions, so
// a byte is always read within the family of its stream.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "errors/error.hpp"

namespace protocol {

enum class FrontendMessageKind : std::uint8_t {
    Bind,
    Close,
    CopyData,
    CopyDone,
    CopyFail,
    Describe,
    Execute,
    Flush,
    FunctionCall,
    // PasswordMessage, GSSResponse, SASLInitialResponse and SASLResponse:
    // which one follows from the state of the exchange.
    Password,
    Parse,
    Query,
    Sync,
    Terminate,
};

enum class BackendMessageKind : std::uint8_t {
    AuthenticationRequest,
    BackendKeyData,
    BindComplete,
    CloseComplete,
    CommandComplete,
    CopyData,
    CopyDone,
    CopyInResponse,
    CopyOutResponse,
    CopyBothResponse,
    DataRow,
    EmptyQueryResponse,
    ErrorResponse,
    FunctionCallResponse,
    NegotiateProtocolVersion,
    NoData,
    NoticeResponse,
    NotificationResponse,
    ParameterDescription,
    ParameterStatus,
    ParseComplete,
    PortalSuspended,
    ReadyForQuery,
    RowDescription,
};

// A type byte that names no kind of its family.
class UnknownKind final : public errors::Error {
public:
    explicit UnknownKind(std::uint8_t byte) noexcept : byte(byte) {}
    // "Unknown packet kind 'A' (#0x41)".
    std::string message() const override;
    // "UnknownKind(65)".
    std::string debug_text() const;

    std::uint8_t byte;
};

errors::Result<FrontendMessageKind, UnknownKind> frontend_message_kind(std::uint8_t byte) noexcept;
errors::Result<BackendMessageKind, UnknownKind> backend_message_kind(std::uint8_t byte) noexcept;

std::uint8_t type_byte(FrontendMessageKind kind) noexcept;
std::uint8_t type_byte(BackendMessageKind kind) noexcept;

// The display texts begin with a blank: " Simple query.".
std::string_view display_text(FrontendMessageKind kind) noexcept;
std::string_view display_text(BackendMessageKind kind) noexcept;
// The variant names: "ReadyForQuery".
std::string_view debug_text(FrontendMessageKind kind) noexcept;
std::string_view debug_text(BackendMessageKind kind) noexcept;

// Lets the loader convert a type byte within the family it is given.
template <typename Kind>
struct MessageFamily;

template <>
struct MessageFamily<FrontendMessageKind> {
    static errors::Result<FrontendMessageKind, UnknownKind> kind_of(std::uint8_t byte) noexcept {
        return frontend_message_kind(byte);
    }
};

template <>
struct MessageFamily<BackendMessageKind> {
    static errors::Result<BackendMessageKind, UnknownKind> kind_of(std::uint8_t byte) noexcept {
        return backend_message_kind(byte);
    }
};

}  // namespace protocol

// Kinds format as their display texts.
template <typename Kind>
requires std::is_same_v<Kind, protocol::FrontendMessageKind> || std::is_same_v<Kind, protocol::BackendMessageKind>
struct fmt::formatter<Kind> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Kind kind, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(protocol::display_text(kind), ctx);
    }
};
