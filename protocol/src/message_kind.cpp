/*
 * Translates between the type bytes of messages and two enums of message kinds, and gives each
 * kind its texts. Each direction has its own table, because one byte can mean different things:
 * 'D' is Describe from a client but DataRow from a server. The numeric value of a kind is its
 * index in the table, so going from kind to byte or text is a direct lookup, while going from byte
 * to kind is a search. The order of the tables and of the enums must therefore stay the same.
 */
#include "protocol/message_kind.hpp"

#include <array>

#include "c_strings/byte_text.hpp"

namespace protocol {

namespace {

// One row of a table: debug_text gives `name`, and display_text gives `display` with its leading
// space.
struct KindEntry {
    char byte;
    std::string_view name;
    std::string_view display;
};

// Indexed by FrontendMessageKind.
constexpr std::array<KindEntry, 14> frontend_kinds{{
    {'B', "Bind", " Bind command."},
    {'C', "Close", " Close command."},
    {'d', "CopyData", " COPY data."},
    {'c', "CopyDone", " COPY-complete indicator."},
    {'f', "CopyFail", " COPY-failure indicator."},
    {'D', "Describe", " Describe command."},
    {'E', "Execute", " Execute command."},
    {'H', "Flush", " Flush command."},
    {'F', "FunctionCall", " Function call."},
    {'p', "Password",
     " GSSAPI or SSPI response, password response, initial SASL response, SASL response. The exact message type can "
     "be deduced from the context."},
    {'P', "Parse", " Parse command."},
    {'Q', "Query", " Simple query."},
    {'S', "Sync", " Sync command."},
    {'X', "Terminate", " Termination."},
}};

// Indexed by BackendMessageKind.
constexpr std::array<KindEntry, 24> backend_kinds{{
    {'R', "AuthenticationRequest", " Authentication request."},
    {'K', "BackendKeyData", " Cancellation key data."},
    {'2', "BindComplete", " Bind-complete indicator."},
    {'3', "CloseComplete", " Close-complete indicator"},
    {'C', "CommandComplete", " Command-completed response."},
    {'d', "CopyData", " COPY data."},
    {'c', "CopyDone", " COPY-complete indicator."},
    {'G', "CopyInResponse", " Start Copy In response."},
    {'H', "CopyOutResponse", " Start Copy Out response."},
    {'W', "CopyBothResponse", " Start Copy Both response."},
    {'D', "DataRow", " Data row."},
    {'I', "EmptyQueryResponse", " Response to an empty query string."},
    {'E', "ErrorResponse", " Error."},
    {'V', "FunctionCallResponse", " Function call result."},
    {'v', "NegotiateProtocolVersion", " Protocol version negotiation message."},
    {'n', "NoData", " No-data indicator."},
    {'N', "NoticeResponse", " Notice."},
    {'A', "NotificationResponse", " Notification response."},
    {'t', "ParameterDescription", " Parameter description."},
    {'S', "ParameterStatus", " Run-time parameter status report."},
    {'1', "ParseComplete", " Parse-complete indicator."},
    {'s', "PortalSuspended", " Portal-suspended indicator."},
    {'Z', "ReadyForQuery", " ReadyForQuery is sent whenever the backend is ready for a new query cycle."},
    {'T', "RowDescription", " Row description."},
}};

// Turns the position of the matching row straight into the enumerator. 'C' is found at index 4 of
// the backend table and becomes CommandComplete, but at index 1 of the frontend table, where it
// becomes Close. A row out of order would give the wrong kind without any error.
template <typename Kind, std::size_t N>
errors::Result<Kind, UnknownKind> find(const std::array<KindEntry, N>& kinds, std::uint8_t byte) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        // char may be signed, so the table's byte is made unsigned before it is compared with the
        // received one.
        if (static_cast<std::uint8_t>(kinds[i].byte) == byte) {
            return static_cast<Kind>(i);
        }
    }
    return std::unexpected(UnknownKind(byte));
}

}  // namespace

std::string UnknownKind::message() const {
    // The hex form is padded to two digits, so byte 7 ends the text with "(#0x07)".
    return fmt::format("Unknown packet kind {} (#0x{:02x})", c_strings::char_literal(byte), byte);
}

std::string UnknownKind::debug_text() const { return fmt::format("UnknownKind({})", byte); }

// The caller must know who sent the byte: 'S' is Sync here but ParameterStatus in
// backend_message_kind.
errors::Result<FrontendMessageKind, UnknownKind> frontend_message_kind(std::uint8_t byte) noexcept {
    return find<FrontendMessageKind>(frontend_kinds, byte);
}

errors::Result<BackendMessageKind, UnknownKind> backend_message_kind(std::uint8_t byte) noexcept {
    return find<BackendMessageKind>(backend_kinds, byte);
}

// The inverse of frontend_message_kind, which holds because no byte occurs twice in the table. The
// index is not range-checked, so `kind` must be a declared enumerator; the same goes for the
// lookups below.
std::uint8_t type_byte(FrontendMessageKind kind) noexcept {
    return static_cast<std::uint8_t>(frontend_kinds[static_cast<std::size_t>(kind)].byte);
}

std::uint8_t type_byte(BackendMessageKind kind) noexcept {
    return static_cast<std::uint8_t>(backend_kinds[static_cast<std::size_t>(kind)].byte);
}

std::string_view display_text(FrontendMessageKind kind) noexcept {
    return frontend_kinds[static_cast<std::size_t>(kind)].display;
}

// The view points at a string literal, so it stays valid for the whole run of the program.
std::string_view display_text(BackendMessageKind kind) noexcept {
    return backend_kinds[static_cast<std::size_t>(kind)].display;
}

std::string_view debug_text(FrontendMessageKind kind) noexcept {
    return frontend_kinds[static_cast<std::size_t>(kind)].name;
}

std::string_view debug_text(BackendMessageKind kind) noexcept {
    return backend_kinds[static_cast<std::size_t>(kind)].name;
}

}  // namespace protocol
