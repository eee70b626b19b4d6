// The handshake's fixed parts: TLS accept, closing messages, start-up pairs.
#include "tyrn/handshake/client_handshake.hpp"

#include <fmt/format.h>

#include "connection/tls.hpp"
#include "errors/text.hpp"
#include "postgre_sql_errors/write.hpp"
#include "protocol/startup_parameters.hpp"
#include "protocol/writers.hpp"

namespace tyrn::handshake {

namespace detail {

// Parses what a client sends at start-up and writes the server's replies into buffers the caller
// provides. The writers go through a cursor and return the number of bytes used, so
// write_closing_messages can place the session start directly behind the authentication reply. A
// failed write comes back as a HandshakeError that carries the cause. The TLS upgrade is the one
// step here that suspends and replaces the caller's stream.
std::int32_t read_i32_be(std::span<const std::byte> bytes) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
    }
    return static_cast<std::int32_t>(value);
}

errors::Result<std::size_t, HandshakeError> write_authentication_ok(std::span<std::byte> buffer) noexcept {
    c_strings::Cursor sink(buffer);
    const protocol::Authentication ok = protocol::auth::Ok{};
    if (auto written = protocol::write_authentication(ok, sink); !written) {
        return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
    }
    return sink.position();
}

errors::Result<std::size_t, HandshakeError> write_closing_messages(std::span<std::byte> buffer,
                                                                   const std::string* server_version,
                                                                   const CancelKey& key) noexcept {
    auto ok = write_authentication_ok(buffer);
    if (!ok) {
        return ok;
    }
    // With no reported settings, write_session_start falls back to UTF8 as client_encoding and
    // adds no other parameters. Being static, the empty set is built once and shared by later
    // calls.
    static const relay::SessionSettings none;
    // The second part starts where the first ended. If it fails, the authentication reply is
    // already in the buffer, so the contents must not be sent after an error.
    auto rest = write_session_start(buffer.subspan(*ok), none, server_version, key);
    if (!rest) {
        return rest;
    }
    // Both counts are relative to their own start, so the sum is the length of the whole run from
    // the beginning of the buffer.
    return *ok + *rest;
}

// Sorts the start-up pairs into the fields the handshake needs and the settings the session keeps.
// A missing user is not an error at this point: the field just stays empty, and the caller has to
// test it.
errors::Result<StartupFields, HandshakeError> read_startup_fields(std::span<const std::byte> body) {
    StartupFields fields;
    auto pairs = protocol::scan_startup_parameters(body);
    for (;;) {
        auto next = pairs.next();
        if (!next) {
            return std::unexpected(HandshakeError::ParametersParse{next.error()});
        }
        // An empty result without an error marks the end of the list. The settings are taken only
        // here, once all the pairs have been added, so they are complete.
        if (!*next) {
            fields.settings = fields.startup.settings();
            return fields;
        }
        const auto& pair = **next;
        TYRN_LOG_DEBUG(handshake_target, "Received parameters pair from a client: {} = {}",
                       c_strings::quoted_escaped(pair.name.bytes()), c_strings::quoted_escaped(pair.value.bytes()));
        const std::string_view name = pair.name.text();
        if (name == "user") {
            fields.user.emplace(pair.value);
        } else if (name == "database") {
            fields.database.emplace(pair.value);
        } else if (name.starts_with("_pq_.")) {
            // Only the name of a protocol option is kept, since write_protocol_negotiation lists
            // the names back to the client. These options stay out of the session settings.
            fields.protocol_options.emplace_back(name);
        } else {
            if (name == "application_name") {
                // The name is stored twice: here as valid UTF-8 for display, with bad bytes
                // replaced, and below with its own text among the settings.
                fields.application_name = c_strings::lossy_utf8(pair.value.bytes());
            }
            fields.startup.add(name, pair.value.text());
        }
    }
}

ProtocolVersion protocol_version(std::int32_t code) noexcept {
    // The conversion to unsigned makes the shift fill with zeros even for a negative code. For
    // 196608, which is 0x00030000, the upper half gives major 3 and the lower half minor 0.
    const auto bits = static_cast<std::uint32_t>(code);
    return ProtocolVersion{static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xffffU)};
}

errors::Result<std::size_t, HandshakeError> write_unsupported_protocol(ProtocolVersion version,
                                                                       std::span<std::byte> buffer) noexcept {
    const std::string text = fmt::format("unsupported frontend protocol {}.{}: server supports 3.0 to 3.0",
                                         version.major, version.minor);
    // Clients above major version 3 get a regular ErrorResponse with fields. The others get the
    // older form, in which the tag is followed by plain text and no length. For 2.0 that text
    // begins "FATAL:  unsupported frontend protocol 2.0".
    if (version.major > 3) {
        auto written = postgre_sql_errors::write_error_response(
            fatal_error(postgre_sql_errors::sql_state::FeatureNotSupported::FeatureNotSupported, text), buffer);
        if (!written) {
            return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
        }
        return *written;
    }
    c_strings::Cursor sink(buffer);
    auto done = sink.write_u8('E');
    if (done) {
        done = c_strings::write_as_c_string("FATAL:  " + text + "\n", sink);
    }
    if (!done) {
        return std::unexpected(HandshakeError::WriteResponse{std::move(done.error())});
    }
    return sink.position();
}

postgre_sql_errors::PostgreError missing_user_error() {
    return fatal_error(
        postgre_sql_errors::sql_state::InvalidAuthorizationSpecification::InvalidAuthorizationSpecification,
        "no PostgreSQL user name specified in startup packet");
}

// The newest version spoken, whole as a PostgreSQL 15 server writes it: 3.0.
constexpr std::int32_t newest_protocol = 196608;

errors::Result<std::size_t, HandshakeError> write_protocol_negotiation(const StartupFields& fields,
                                                                       std::span<std::byte> buffer) noexcept {
    c_strings::Cursor sink(buffer);
    auto written = protocol::write_negotiate_protocol_version(newest_protocol, fields.protocol_options, sink);
    if (!written) {
        return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
    }
    return *written;
}

}  // namespace detail

// Writes the messages between authentication and the first query. ReadyForQuery must come last,
// because it tells the client that it may start sending queries.
errors::Result<std::size_t, HandshakeError> write_session_start(std::span<std::byte> buffer,
                                                                const relay::SessionSettings& reported,
                                                                const std::string* server_version,
                                                                const CancelKey& key) noexcept {
    c_strings::Cursor sink(buffer);
    std::string_view encoding = "UTF8";
    for (const auto& [name, value] : reported) {
        // A parameter without a reported spelling cannot match here. If several entries match, the
        // last one wins.
        if (relay::reported_parameter(name) == "client_encoding") encoding = value;
    }
    if (auto written = protocol::write_parameter_status("client_encoding", encoding, sink); !written) {
        return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
    }
    for (const auto& [name, value] : reported) {
        const auto spelled = relay::reported_parameter(name);
        // client_encoding has been written above, with its default if need be, so a second copy is
        // skipped here.
        if (!spelled || *spelled == "client_encoding") continue;
        if (auto written = protocol::write_parameter_status(*spelled, value, sink); !written) {
            return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
        }
    }
    // A null pointer means that the caller has no version to announce, and the message is then
    // left out.
    if (server_version != nullptr) {
        if (auto written = protocol::write_parameter_status("server_version", *server_version, sink); !written) {
            return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
        }
    }
    if (auto written = protocol::write_backend_key_data(key.process_id, key.secret_key, sink); !written) {
        return std::unexpected(HandshakeError::WriteBackendKeyData{std::move(written.error())});
    }
    if (auto written = write_ready_for_query(0, sink); !written) {
        return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
    }
    return sink.position();
}

errors::Result<void, errors::IoError> write_ready_for_query(std::size_t status_index,
                                                            c_strings::Cursor& sink) noexcept {
    static constexpr char statuses[] = "ITE";
    // The length field holds 5: its own four bytes plus the status byte, without the tag. Index 0
    // gives I (idle), 1 gives T (in a transaction), 2 gives E (failed transaction), and a larger
    // index falls back to I.
    const std::array<std::byte, 6> message{
        std::byte{'Z'}, std::byte{0}, std::byte{0},
        std::byte{0},   std::byte{5}, static_cast<std::byte>(statuses[status_index < 3 ? status_index : 0])};
    return sink.write(message);
}

std::string fmt_client_identity(const connection::ConnectionAddress& peer, c_strings::CStr user,
                                c_strings::CStr database, const std::optional<std::string>& application_name) {
    std::string text = fmt::format("{} {} (", peer, c_strings::quoted_escaped(user.bytes()));
    if (application_name) {
        text += fmt::format("\"{}\"", *application_name);
    } else {
        text += "no application name";
    }
    // The database is named only when it differs from the user, which is also PostgreSQL's default
    // database name. For user alice on database alice the text ends after the application name.
    if (!std::ranges::equal(user.bytes(), database.bytes())) {
        text += fmt::format(", db {}", c_strings::quoted_escaped(database.bytes()));
    }
    text += ")";
    return text;
}

postgre_sql_errors::PostgreError fatal_error(postgre_sql_errors::SqlState code, std::string_view message) {
    return postgre_sql_errors::PostgreError{
        postgre_sql_errors::ErrorSeverity::FATAL, code, c_strings::to_c_string(message), {}};
}

// Both references are used across a suspension, so the caller must keep the stream and the context
// alive until this finishes.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> accept_tls(connection::ConnectionStream& stream,
                                                                            boost::asio::ssl::context& context) {
    auto upgraded = co_await connection::upgrade_server_tls(std::move(stream), context);
    if (!upgraded) {
        co_return std::unexpected(errors::BoxedError(std::move(upgraded.error())));
    }
    // The stream was handed over to the upgrade and is assigned back only on success. After an
    // error the caller must not count on it still holding the connection.
    stream = std::move(*upgraded);
    co_return errors::Result<void, errors::BoxedError>{};
}

std::optional<std::vector<std::uint8_t>> channel_binding_data(const connection::ConnectionStream& stream) {
    return connection::tls_server_end_point(stream);
}

}  // namespace tyrn::handshake
