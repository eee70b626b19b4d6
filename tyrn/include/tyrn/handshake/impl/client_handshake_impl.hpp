/*
 * Runs the server's side of a client's start-up: a loop reads one initial message per turn,
 * answers encryption requests and reads again, returns at once for a cancel request, and breaks
 * with the fields of a start-up message. User and database are then looked up, the client is
 * authenticated, and the closing messages follow the authentication's last one. One
 * caller-supplied buffer serves both reading and writing, so what was read must be parsed before
 * an answer is written over it. Failures come back as HandshakeError values, some of them told to
 * the client first.
 */
#pragma once
// Template bodies of client_handshake.hpp; include that header instead.

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "c_strings/byte_text.hpp"
#include "logging/logger.hpp"
#include "msg_relay/relay_buffer.hpp"
#include "postgre_sql_errors/write.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/writers.hpp"
#include "tyrn/handshake/client_authentication.hpp"

namespace tyrn::handshake {

namespace detail {

inline constexpr const char* handshake_target = "tyrn::handshake";
// Two big-endian 32-bit integers, the length and the code. They are read apart from the body
// because the code decides whether the body is discarded, read or refused.
inline constexpr std::uint64_t first_header_length = 8;

std::int32_t read_i32_be(std::span<const std::byte> bytes) noexcept;

// Turns a failed write into HandshakeError::SendResponse. The span is passed on without a copy, so
// its bytes must stay in place and unchanged until the awaited write has ended.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_bytes(Stream& stream,
                                                                        std::span<const std::byte> bytes) {
    auto written = co_await protocol::write_all(stream, bytes);
    if (!written) {
        co_return std::unexpected(HandshakeError::SendResponse{std::move(written.error())});
    }
    co_return errors::Result<void, HandshakeError>{};
}

template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_byte(Stream& stream, char byte) {
    // Held in the coroutine frame, so the span made from it stays valid while the write is
    // suspended.
    const std::array<std::byte, 1> answer{static_cast<std::byte>(byte)};
    co_return co_await send_bytes(stream, answer);
}

// Sends the error of a row, then fails with the row's error (or the send's).
template <typename Stream>
boost::asio::awaitable<errors::Result<HandshakeOutcome, HandshakeError>> refuse(
    Stream& stream, std::span<std::byte> buffer, const postgre_sql_errors::PostgreError& record, HandshakeError error) {
    auto sent = co_await send_handshake_error(stream, buffer, record);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::unexpected(std::move(error));
}

// AuthenticationOk, ParameterStatus client_encoding (and server_version),
// BackendKeyData, ReadyForQuery 'I': the byte count, or nothing sent.
errors::Result<std::size_t, HandshakeError> write_closing_messages(std::span<std::byte> buffer,
                                                                   const std::string* server_version,
                                                                   const CancelKey& key) noexcept;

// AuthenticationOk alone, for a client whose settings a backend takes first.
errors::Result<std::size_t, HandshakeError> write_authentication_ok(std::span<std::byte> buffer) noexcept;

// Used after the buffer it was read from has been written over by the negotiation and the
// authentication, so nothing in it may point into the start-up body.
struct StartupFields {
    std::optional<c_strings::CString> user;
    std::optional<c_strings::CString> database;
    std::optional<std::string> application_name;
    // `_pq_.` parameters: protocol options, none of which this server knows.
    std::vector<std::string> protocol_options;
    relay::StartupSettings startup;
    // What `startup` holds once every pair is read.
    relay::SessionSettings settings;
};

// Walks the start-up pairs; the last `user`, `database` and
// `application_name` win.
errors::Result<StartupFields, HandshakeError> read_startup_fields(std::span<const std::byte> body);

// A StartupMessage's protocol code as major and minor version.
struct ProtocolVersion {
    std::uint16_t major;
    std::uint16_t minor;
};
// The major version is the upper 16 bits and the minor the lower 16: 196608 is 3 * 65536 + 0,
// hence 3.0, and 196610 is 3.2.
ProtocolVersion protocol_version(std::int32_t code) noexcept;

// The refusal of another major version than 3, as a PostgreSQL server words
// it: an old-style error (type byte, text, NUL) for the versions before 3,
// which cannot read an ErrorResponse, FATAL 0A000 for the later ones. The
// byte count written at the buffer's start.
errors::Result<std::size_t, HandshakeError> write_unsupported_protocol(ProtocolVersion version,
                                                                       std::span<std::byte> buffer) noexcept;

// FATAL 28000, as a PostgreSQL server answers a start-up without a user name.
postgre_sql_errors::PostgreError missing_user_error();

// A client told which protocol options it asked for in vain, and that 3.0
// is the newest minor version: the byte count written at the buffer's start.
errors::Result<std::size_t, HandshakeError> write_protocol_negotiation(const StartupFields& fields,
                                                                       std::span<std::byte> buffer) noexcept;

}  // namespace detail

// Encodes the error at the start of `buffer` and sends just the bytes written. Whatever the buffer
// held there is lost, so a message still waiting in it has to be sent first. When encoding fails,
// nothing is sent.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_handshake_error(
    Stream& stream, std::span<std::byte> buffer, const postgre_sql_errors::PostgreError& error) {
    auto written = postgre_sql_errors::write_error_response(error, buffer);
    if (!written) {
        co_return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
    }
    co_return co_await detail::send_bytes(stream, std::span<const std::byte>(buffer.first(*written)));
}

// Returns success once the refusal is sent, unlike `refuse`, which ends in an error either way. A
// caller that wants the handshake to fail must therefore return an error of its own.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_auth_failure(Stream& stream,
                                                                               std::span<std::byte> buffer) {
    const postgre_sql_errors::PostgreError record{
        postgre_sql_errors::ErrorSeverity::FATAL,
        postgre_sql_errors::sql_state::InvalidAuthorizationSpecification::InvalidAuthorizationSpecification,
        std::nullopt,
        {}};
    co_return co_await send_handshake_error(stream, buffer, record);
}

template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_invalid_password(Stream& stream,
                                                                                   std::span<std::byte> buffer) {
    const auto record = postgre_sql_errors::invalid_password_error();
    co_return co_await send_handshake_error(stream, buffer, record);
}

// Yields a HandshakeCancel or a HandshakeReady. `stream`, `peer` and the memory behind
// `inputs.buffer` are not owned here and must outlive the coroutine. `inputs.tls` may be null,
// which means TLS is declined; `auth_users` and `user_databases` are dereferenced unchecked and
// must be set. No clock is kept here: the session's `handshake_limit` covers the whole start-up.
template <typename Stream>
boost::asio::awaitable<errors::Result<HandshakeOutcome, HandshakeError>> client_handshake(
    Stream& stream, const connection::ConnectionAddress& peer, HandshakeInputs inputs) {
    using Result = errors::Result<HandshakeOutcome, HandshakeError>;
    using detail::handshake_target;
    const std::span<std::byte> buffer = inputs.buffer;
    // The first eight bytes of a message must fit in the buffer at once, since length and code are
    // read from them together.
    if (buffer.size() < 8) {
        co_return std::unexpected(HandshakeError::BufferTooShort{8});
    }
    // Kept across turns: set when 'S' is about to be sent and never cleared, so it also tells
    // later turns that the client has asked for TLS.
    bool tls_requested = false;
    // Stays empty on a plain connection; after a TLS accept it carries the channel binding data to
    // the authentication.
    std::optional<std::vector<std::uint8_t>> end_point;
    detail::StartupFields fields;
    for (;;) {
        TYRN_LOG_DEBUG(handshake_target, "Waiting for initial message from a client {}", peer);
        // True just once, on the turn after 'S' was sent; from then on the stream is TLS.
        // `inputs.tls` cannot be null here, because the flag is set only past the null check
        // below.
        if (tls_requested && !stream_is_tls(stream)) {
            auto accepted = co_await accept_tls(stream, *inputs.tls->context);
            if (!accepted) {
                co_return std::unexpected(HandshakeError::TlsAccept{std::move(accepted.error())});
            }
            end_point = channel_binding_data(stream);
        }
        // Every turn starts empty: bytes a client sent ahead of an answer go
        // with the previous turn's buffer.
        msg_relay::RelayBuffer reader(buffer, true);
        auto header = co_await msg_relay::fetch_header(reader, stream, detail::first_header_length);
        if (!header) {
            co_return std::unexpected(HandshakeError::HeaderRead{std::move(header.error())});
        }
        const std::int32_t length = detail::read_i32_be(header->first(4));
        const std::int32_t code = detail::read_i32_be(header->subspan(4, 4));
        // The length counts its own four bytes and the code's four, so 8 is the least. The check
        // must come before the subtraction: a length of 4, or a negative one, would wrap to a huge
        // unsigned body length.
        if (length < 8) {
            co_return std::unexpected(HandshakeError::InvalidRawLength{length});
        }
        // A length of 8 leaves no body; a length of 80 leaves 72 bytes.
        const std::size_t body_length = static_cast<std::size_t>(length) - 8;
        TYRN_LOG_DEBUG(handshake_target, "Header received (length = {}, body_length = {}) from {}", length, body_length,
                       peer);
        // The header has been looked at but not consumed. Discarding learns this from
        // `header_unread`, reading from `deferred_advance`; without them the eight header bytes
        // would be taken for the start of the body.
        msg_relay::MessageHeader message;
        message.header_unread = true;
        message.header_length = detail::first_header_length;
        message.body_length = body_length;
        msg_relay::ReadRequest body_request;
        body_request.deferred_advance = detail::first_header_length;
        body_request.message_length = body_length;

        // Stands before the `only_tls` check, as a client must be able to ask for TLS in plain
        // text. Each answer but the refusal of a second TLS request leads to another turn, in
        // which the client's next message is read.
        if (code == ssl_request_code || code == gssenc_request_code) {
            auto discarded = co_await msg_relay::discard_message(reader, message, stream);
            if (!discarded) {
                co_return std::unexpected(HandshakeError::BodyRead{std::move(discarded.error())});
            }
            if (code == gssenc_request_code) {
                // No GSSAPI encryption: the client goes on in plain text or asks for TLS.
                auto sent = co_await detail::send_byte(stream, 'N');
                if (!sent) {
                    co_return std::unexpected(std::move(sent.error()));
                }
                TYRN_LOG_DEBUG(handshake_target, "Received GSSENC request from {}; declined", peer);
                continue;
            }
            if (inputs.tls == nullptr) {
                auto sent = co_await detail::send_byte(stream, 'N');
                if (!sent) {
                    co_return std::unexpected(std::move(sent.error()));
                }
                TYRN_LOG_DEBUG(handshake_target, "Received SSL request from {}; declined", peer);
                continue;
            }
            // The accept at the top of the loop has already run, so this request came through TLS.
            // It ends the handshake without an answer byte.
            if (tls_requested) {
                co_return std::unexpected(HandshakeError::TlsInsideTls{});
            }
            // Takes effect on the next turn: the client waits for a plain-text 'S' before it
            // begins TLS, so the accept may start only after that byte is sent.
            tls_requested = true;
            auto sent = co_await detail::send_byte(stream, 'S');
            if (!sent) {
                co_return std::unexpected(std::move(sent.error()));
            }
            TYRN_LOG_DEBUG(handshake_target, "Received SSL request from {}; accepted", peer);
            continue;
        }

        // Also ahead of the `only_tls` check, so a cancel request is taken on a plain connection
        // too. Nothing is sent back; the process id and key go to the caller.
        if (code == cancel_request_code) {
            auto body = co_await msg_relay::read_message(reader, body_request, stream);
            if (!body) {
                co_return std::unexpected(HandshakeError::BodyRead{std::move(body.error())});
            }
            const auto fill_error = [] {
                return errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
            };
            // These checks guard the `first` and `subspan` calls below and name the field that is
            // missing: a 2-byte body lacks the process id, a 6-byte body has it but lacks the
            // whole key. Bytes after the eighth are ignored.
            if (body_length < 4) {
                co_return std::unexpected(HandshakeError::CancelProcessId{fill_error()});
            }
            if (body_length < 8) {
                co_return std::unexpected(HandshakeError::CancelSecretKey{fill_error()});
            }
            HandshakeCancel cancel{detail::read_i32_be(body->first(4)), detail::read_i32_be(body->subspan(4, 4))};
            HandshakeOutcome outcome{cancel};
            co_return Result(std::move(outcome));
        }

        // Any code that is neither an encryption nor a cancel request gets here, so a plain-text
        // client with an unsupported version is refused for the lack of TLS, not for its version.
        if (inputs.tls != nullptr && inputs.tls->only_tls && !tls_requested) {
            const auto record = fatal_error(
                postgre_sql_errors::sql_state::ConnectionException::SqlserverRejectedEstablishmentOfSqlconnection,
                "TLS session is required to proceed");
            HandshakeError error(HandshakeError::TlsRequired{});
            co_return co_await detail::refuse(stream, buffer, record, std::move(error));
        }
        auto body = co_await msg_relay::read_message(reader, body_request, stream);
        if (!body) {
            co_return std::unexpected(HandshakeError::BodyRead{std::move(body.error())});
        }
        TYRN_LOG_DEBUG(handshake_target, "Received initial message of length = {} for protocol = {}", length, code);
        const detail::ProtocolVersion version = detail::protocol_version(code);
        // The body is not needed for this answer, so the refusal may be written over it.
        if (version.major != 3) {
            auto refusal = detail::write_unsupported_protocol(version, buffer);
            if (!refusal) {
                co_return std::unexpected(std::move(refusal.error()));
            }
            auto sent = co_await detail::send_bytes(stream, std::span<const std::byte>(buffer.first(*refusal)));
            if (!sent) {
                co_return std::unexpected(std::move(sent.error()));
            }
            co_return std::unexpected(HandshakeError::UnsupportedProtocol{version.major, version.minor});
        }
        // Must come before the negotiation below, which is written to the same buffer as the body.
        auto parsed = detail::read_startup_fields(*body);
        if (!parsed) {
            co_return std::unexpected(std::move(parsed.error()));
        }
        fields = std::move(*parsed);
        // A client that asked for more than 3.0 learns what it gets, and goes on.
        if (version.minor > 0 || !fields.protocol_options.empty()) {
            // Reached for 3.2, say, or for 3.0 with a `_pq_.` option; plain 3.0 without one skips
            // it.
            auto negotiation = detail::write_protocol_negotiation(fields, buffer);
            if (!negotiation) {
                co_return std::unexpected(std::move(negotiation.error()));
            }
            auto sent = co_await detail::send_bytes(stream, std::span<const std::byte>(buffer.first(*negotiation)));
            if (!sent) {
                co_return std::unexpected(std::move(sent.error()));
            }
        }
        break;
    }

    // An empty name is no name, as for a PostgreSQL server.
    if (!fields.user || fields.user->text().empty()) {
        HandshakeError error(HandshakeError::MissingUser{});
        // The temporary error record lives until the whole co_await expression ends, so the
        // reference `refuse` holds stays valid while it is suspended.
        co_return co_await detail::refuse(stream, buffer, detail::missing_user_error(), std::move(error));
    }
    c_strings::CString user = std::move(*fields.user);
    // Without a database name the user's name stands in: `alice` alone asks for database `alice`.
    // This is a copy, as `user` is still needed.
    c_strings::CString database = fields.database ? std::move(*fields.database) : user;

    // The entry is a plain pointer used until the authentication ends, so the table it comes from
    // must live that long.
    const auth_users::UserAuth* entry = auth_users::find_auth_entry(*inputs.auth_users, user.text(), database.text());
    if (entry == nullptr) {
        const auto record = fatal_error(
            postgre_sql_errors::sql_state::InvalidAuthorizationSpecification::InvalidAuthorizationSpecification,
            "Unknown user name, database name, or invalid combination of user and database");
        HandshakeError error(HandshakeError::UnknownUserDatabase{user, database});
        co_return co_await detail::refuse(stream, buffer, record, std::move(error));
    }

    auto authenticated = co_await authenticate_client(stream, buffer, *entry, std::move(end_point));
    if (!authenticated) {
        co_return std::unexpected(std::move(authenticated.error()));
    }
    // The authentication's last message, not sent yet, heads the buffer.
    const std::size_t pending = *authenticated;

    // Asked only after authentication, so the answer that no backend serves the pair goes to
    // authenticated clients alone.
    const bool served = auth_users::has_user_database(*inputs.user_databases, user.text(), database.text());
    // The messages are written behind the pending one so that both leave in a single write. A
    // client with session settings gets AuthenticationOk only, and the relay sends the rest once a
    // backend took them. The 0 for an unserved pair is a placeholder that is not sent.
    auto closing = !served ? errors::Result<std::size_t, HandshakeError>(0)
                   : fields.settings.empty()
                       ? detail::write_closing_messages(buffer.subspan(pending), inputs.server_version.get(),
                                                        inputs.cancel_key)
                       : detail::write_authentication_ok(buffer.subspan(pending));
    // The pending message goes out first because the error response would be written over it at
    // the buffer's start. With `pending` at 0 there is nothing to save.
    if (!served || !closing) {
        if (pending != 0) {
            auto sent = co_await detail::send_bytes(stream, std::span<const std::byte>(buffer.first(pending)));
            if (!sent) {
                co_return std::unexpected(std::move(sent.error()));
            }
        }
        if (!closing) {
            co_return std::unexpected(std::move(closing.error()));
        }
        // Only an unserved pair gets here; a failure to write the closing messages has returned
        // just above.
        const auto record = fatal_error(postgre_sql_errors::sql_state::InvalidCatalogName::InvalidCatalogName,
                                        "No backend available with requested user name and database");
        HandshakeError error(HandshakeError::UnknownUserDatabase{user, database});
        co_return co_await detail::refuse(stream, buffer, record, std::move(error));
    }
    // With 50 pending bytes and 100 closing bytes, the first 150 bytes of the buffer are sent.
    auto sent = co_await detail::send_bytes(stream, std::span<const std::byte>(buffer.first(pending + *closing)));
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // The names are moved only now, since the refusals above copy them into their errors.
    // Non-empty settings tell the relay that the client still awaits the remaining closing
    // messages.
    HandshakeReady ready{std::move(fields.application_name), std::move(user), std::move(database),
                         std::move(fields.settings)};
    HandshakeOutcome outcome{std::move(ready)};
    co_return Result(std::move(outcome));
}

}  // namespace tyrn::handshake
