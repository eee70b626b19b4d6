/*
 * Runs the password exchange that the user's entry calls for and returns how many bytes at the
 * buffer's start still wait to be sent. authenticate_client picks the exchange; both exchanges
 * alternate send_authentication and load_answer over the same buffer, so each message overwrites
 * the one before it and whatever is needed later must be copied out first. When the client is to
 * be told of a refusal, the error response is sent first and fail_after then chooses which error
 * the caller sees.
 */
#pragma once
// Template bodies of client_authentication.hpp; include that header instead.

#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "c_strings/byte_text.hpp"
#include "logging/logger.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "protocol/authentication.hpp"
#include "protocol/load.hpp"
#include "protocol/sasl_initial_response.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/writers.hpp"
#include "scram_sha_256/keys.hpp"
#include "scram_sha_256/mechanism.hpp"
#include "scram_sha_256/nonce.hpp"
#include "scram_sha_256/server.hpp"

namespace tyrn::handshake {

// These three are declared again from client_handshake.hpp because the templates below call them
// by unqualified name. Argument-dependent lookup searches the namespaces of the argument types,
// which need not include this one, so a declaration must be visible before the call.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_auth_failure(Stream& stream,
                                                                               std::span<std::byte> buffer);
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_invalid_password(Stream& stream,
                                                                                   std::span<std::byte> buffer);
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_handshake_error(
    Stream& stream, std::span<std::byte> buffer, const postgre_sql_errors::PostgreError& error);

namespace detail {

inline constexpr const char* auth_target = "tyrn::handshake";

// A fresh 4-byte salt from the cryptographic generator.
errors::Result<std::array<std::uint8_t, 4>, HandshakeError> md5_salt();
// A fresh server nonce part.
errors::Result<std::string, HandshakeError> server_nonce();
// FATAL 08P01, as a PostgreSQL server refuses a SASL mechanism it did not offer.
postgre_sql_errors::PostgreError invalid_mechanism_error();

// Builds the request in the buffer and sends it whole.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, HandshakeError>> send_authentication(
    Stream& stream, std::span<std::byte> buffer, const protocol::Authentication& request) {
    // Yields the number of bytes built at the buffer's start. A failure here comes before any
    // write to the stream.
    auto written = protocol::write_authentication(request, buffer);
    if (!written) {
        co_return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
    }
    // Only the built bytes go out; the rest of the buffer may still hold parts of an earlier
    // message.
    auto sent = co_await protocol::write_all(stream, std::span<const std::byte>(buffer.first(*written)));
    if (!sent) {
        co_return std::unexpected(HandshakeError::SendResponse{std::move(sent.error())});
    }
    co_return errors::Result<void, HandshakeError>{};
}

// The next client message (its body at the buffer's start).
template <typename Stream>
boost::asio::awaitable<errors::Result<protocol::MessageHeader<protocol::FrontendMessageKind>, HandshakeError>>
load_answer(Stream& stream, std::span<std::byte> buffer) {
    // Overwrites the request that was just sent. The header returned gives the kind and
    // `body_length`; callers must cut the buffer to that length, since older bytes can follow.
    auto loaded = co_await protocol::load_frontend_message(stream, buffer);
    if (!loaded) {
        co_return std::unexpected(HandshakeError::LoadAuthResponse{std::move(loaded.error())});
    }
    co_return *loaded;
}

// The result is a view into the given bytes. Taken from the handshake buffer, it holds good only
// until the next message is built or loaded there, so the callers copy it into a std::string.
inline std::string_view as_text(std::span<const std::byte> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The send's own failure, or else `error`.
inline std::unexpected<HandshakeError> fail_after(errors::Result<void, HandshakeError> sent, HandshakeError error) {
    // A failed send hides the original reason: a wrong password followed by a broken connection is
    // reported as SendResponse, not as AuthenticationFailed.
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    return std::unexpected(std::move(error));
}

// Sends a salted challenge, reads one answer and checks it against `stored`. It returns 0 on
// success because nothing is left pending in the buffer.
template <typename Stream>
boost::asio::awaitable<errors::Result<std::size_t, HandshakeError>> authenticate_md5(Stream& stream,
                                                                                     std::span<std::byte> buffer,
                                                                                     const std::string& stored) {
    // 41 is 1 type byte, 4 length bytes, "md5", 32 digits and the NUL. Testing this first means a
    // short buffer fails before a salt is drawn or a challenge is sent.
    if (buffer.size() < md5_message_size) {
        co_return std::unexpected(HandshakeError::BufferTooShort{md5_message_size});
    }
    // The same salt goes into the challenge and into check_md5_answer below, so it has to stay
    // alive and unchanged across both waits.
    auto salt = md5_salt();
    if (!salt) {
        co_return std::unexpected(std::move(salt.error()));
    }
    const std::span<const std::byte> salt_bytes(reinterpret_cast<const std::byte*>(salt->data()), salt->size());
    const protocol::Authentication request = protocol::auth::MD5Password{protocol::CowBytes(salt_bytes)};
    auto sent = co_await send_authentication(stream, buffer, request);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    auto answer = co_await load_answer(stream, buffer);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    // A message of another kind is answered with FATAL 28000 and no text, and its body is not
    // looked at.
    if (answer->kind != protocol::FrontendMessageKind::Password) {
        TYRN_LOG_WARN(auth_target, "Unexpected packet kind {} while expecting {}", protocol::display_text(answer->kind),
                      protocol::display_text(protocol::FrontendMessageKind::Password));
        auto failure = co_await send_auth_failure(stream, buffer);
        co_return fail_after(std::move(failure), HandshakeError::AuthenticationFailed{"Unexpected packet kind"});
    }
    // The check must run before any reply is built, because the reply overwrites the answer in the
    // buffer.
    switch (check_md5_answer(std::span<const std::byte>(buffer.first(answer->body_length)), stored, *salt)) {
        case Md5Check::Accepted: co_return std::size_t{0};
        case Md5Check::InvalidFormat: {
            auto failure = co_await send_auth_failure(stream, buffer);
            co_return fail_after(std::move(failure),
                                 HandshakeError::AuthenticationFailed{"Invalid credentials format"});
        }
        // Leaves the switch for the shared ending below, where the client gets 28P01 "Invalid
        // password"; a malformed answer got 28000 above.
        case Md5Check::InvalidCredentials: break;
    }
    TYRN_LOG_WARN(auth_target, "Authentication failed: invalid credentials provided by the client");
    auto failure = co_await send_invalid_password(stream, buffer);
    co_return fail_after(std::move(failure), HandshakeError::AuthenticationFailed{"Invalid credentials"});
}

// Offers the mechanisms, reads the client-first message, sends the server-first message, reads the
// client-final message and settles the result. A success returns the size of the unsent SASLFinal
// message; in the failure paths the client receives an error response only for an unsupported
// mechanism or an invalid proof.
template <typename Stream>
boost::asio::awaitable<errors::Result<std::size_t, HandshakeError>> authenticate_scram(
    Stream& stream, std::span<std::byte> buffer, const scram_sha_256::ScramSecret& secret,
    std::optional<std::vector<std::uint8_t>> channel_binding) {
    // Recorded now because `channel_binding` is moved away before the value is needed for the last
    // time. Presence alone counts, not the content.
    const bool plus_offered = channel_binding.has_value();
    const auto names = offered_mechanisms(plus_offered);
    // At least one name is offered; the list is formatted only when traced.
    TYRN_LOG_TRACE(auth_target, "Sending SASL request with names [\"{}\"]", fmt::join(names, "\", \""));
    // All strings are stored before the next loop takes a CStr of each: a push_back that
    // reallocates moves the elements, which could leave earlier pointers dangling. The vector must
    // also outlive the send.
    std::vector<c_strings::CString> name_strings;
    for (const auto& name : names) name_strings.push_back(c_strings::to_c_string(name));
    protocol::auth::SASL sasl;
    for (const auto& name : name_strings) sasl.names.emplace_back(c_strings::CStr(name));
    const protocol::Authentication request = std::move(sasl);
    auto sent = co_await send_authentication(stream, buffer, request);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }

    auto initial = co_await load_answer(stream, buffer);
    if (!initial) {
        co_return std::unexpected(std::move(initial.error()));
    }
    // Initial responses and later SASL answers share the Password message kind, so the body is
    // interpreted by its place in the exchange. Another kind ends the step without a reply.
    if (initial->kind != protocol::FrontendMessageKind::Password) {
        co_return std::unexpected(HandshakeError::UnexpectedSaslResponse{initial->kind});
    }
    auto parsed = protocol::parse_sasl_initial_response(std::span<const std::byte>(buffer.first(initial->body_length)));
    if (!parsed) {
        co_return std::unexpected(HandshakeError::SaslInitialResponse{std::move(parsed.error())});
    }
    TYRN_LOG_DEBUG(auth_target, "Client selected the following SASL mechanism: {}",
                   c_strings::quoted_escaped(parsed->mechanism.bytes()));
    // Whether the channel is bound must fit the mechanism chosen, which the
    // SCRAM server checks; a mechanism that was never offered is refused.
    const auto chosen = scram_sha_256::mechanism_from_name(parsed->mechanism.text());
    // Example: without channel-binding data a client naming SCRAM-SHA-256-PLUS has a known
    // mechanism, but `plus_offered` is false, so it is refused. With the data, a client naming
    // plain SCRAM-SHA-256 passes here.
    if (!chosen || (*chosen == scram_sha_256::Mechanism::ScramSha256Plus && !plus_offered)) {
        auto failure = co_await send_handshake_error(stream, buffer, invalid_mechanism_error());
        co_return fail_after(std::move(failure), HandshakeError::AuthenticationFailed{"Unsupported SASL mechanism"});
    }
    // An absent initial response becomes an empty text and is left to handle_client_first to
    // judge. The copy also frees the buffer for the next message.
    const std::string client_first(parsed->response ? as_text(*parsed->response) : std::string_view());
    TYRN_LOG_TRACE(auth_target, "Received client first: [{}]", c_strings::lossy_utf8(client_first));

    auto nonce = server_nonce();
    if (!nonce) {
        co_return std::unexpected(std::move(nonce.error()));
    }
    // Takes over the channel-binding data; `channel_binding` must not be read after this.
    auto state = scram_sha_256::scram_server_keys(secret,
                                                  scram_sha_256::share_tls_end_point(std::move(channel_binding)));
    std::string server_first;
    // Consumes `state` and hands back the state for the last step in `first`, while the reply text
    // is written to `server_first`. `plus_offered` goes along with the chosen mechanism, so that
    // the server can compare the client's claim about channel binding with what was really
    // offered.
    auto first = scram_sha_256::handle_client_first(
        std::move(state), scram_sha_256::MechanismChoice{plus_offered, *chosen}, client_first, server_first, *nonce);
    if (!first) {
        co_return std::unexpected(HandshakeError::SaslClientFirst{std::move(first.error())});
    }
    TYRN_LOG_TRACE(auth_target, "Sending server-first-message: {}", server_first);
    const std::span<const std::byte> first_bytes(reinterpret_cast<const std::byte*>(server_first.data()),
                                                 server_first.size());
    const protocol::Authentication continue_request = protocol::auth::SASLContinue{protocol::CowBytes(first_bytes)};
    // `server_first` has to stay alive until this send is done, as `first_bytes` points into it.
    // Building the message overwrites the initial response in the buffer.
    sent = co_await send_authentication(stream, buffer, continue_request);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }

    auto response = co_await load_answer(stream, buffer);
    if (!response) {
        co_return std::unexpected(std::move(response.error()));
    }
    if (response->kind != protocol::FrontendMessageKind::Password) {
        co_return std::unexpected(HandshakeError::UnexpectedSaslResponse{response->kind});
    }
    const std::string client_final(as_text(buffer.first(response->body_length)));
    // Cuts the proof off for the trace line only: "c=x,r=y,p=z" is logged as "c=x,r=y". When ",p="
    // does not occur, find gives npos and substr keeps the whole text. The check below gets the
    // full message.
    const auto proof_at = client_final.find(",p=");
    TYRN_LOG_TRACE(auth_target, "Received client-final-message: {}",
                   c_strings::lossy_utf8(std::string_view(client_final).substr(0, proof_at)));
    std::string server_final;
    // Uses up the state in `first`. `server_final` is an output that is used on both paths: kept
    // for the closing write on success, sent at once on failure.
    auto final_step = scram_sha_256::handle_client_final(std::move(*first), client_final, server_final);
    const std::span<const std::byte> final_bytes(reinterpret_cast<const std::byte*>(server_final.data()),
                                                 server_final.size());
    const protocol::Authentication final_request = protocol::auth::SASLFinal{protocol::CowBytes(final_bytes)};
    if (final_step) {
        // Left in the buffer: it goes out with the closing messages in one write.
        auto written = protocol::write_authentication(final_request, buffer);
        if (!written) {
            co_return std::unexpected(HandshakeError::WriteResponse{std::move(written.error())});
        }
        TYRN_LOG_TRACE(auth_target, "Auth OK");
        // The caller must send these bytes before anything else is built in the buffer, or the
        // client never gets the final SCRAM message.
        co_return *written;
    }
    // On failure the final message goes out immediately, since no closing messages will follow to
    // carry it.
    sent = co_await send_authentication(stream, buffer, final_request);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // Only a wrong proof is followed by 28P01 "Invalid password"; other failures end after the
    // SASLFinal message. The SCRAM error is kept as the reason unless sending the response fails.
    if (std::holds_alternative<scram_sha_256::ProcessClientFinalError::InvalidProof>(final_step.error().variant())) {
        auto failure = co_await send_invalid_password(stream, buffer);
        co_return fail_after(std::move(failure), HandshakeError::SaslClientFinal{std::move(final_step.error())});
    }
    co_return std::unexpected(HandshakeError::SaslClientFinal{std::move(final_step.error())});
}

}  // namespace detail

// `stream` and `entry` are held by reference across every wait, and the buffer is a view, so the
// caller must keep all three alive until the coroutine finishes.
template <typename Stream>
boost::asio::awaitable<errors::Result<std::size_t, HandshakeError>> authenticate_client(
    Stream& stream, std::span<std::byte> buffer, const auth_users::UserAuth& entry,
    std::optional<std::vector<std::uint8_t>> channel_binding) {
    // Trust sends and reads nothing, and leaves 0 bytes pending.
    if (std::holds_alternative<auth_users::TrustAuth>(entry)) {
        co_return std::size_t{0};
    }
    if (const auto* md5 = std::get_if<auth_users::Md5Auth>(&entry)) {
        co_return co_await detail::authenticate_md5(stream, buffer, md5->stored);
    }
    // Whatever is neither trust nor MD5 is taken to be SCRAM; std::get would throw
    // std::bad_variant_access for a further alternative, so a new entry type needs its own branch
    // above.
    const auto& scram = std::get<auth_users::ScramAuth>(entry);
    co_return co_await detail::authenticate_scram(stream, buffer, scram.secret, std::move(channel_binding));
}

}  // namespace tyrn::handshake
