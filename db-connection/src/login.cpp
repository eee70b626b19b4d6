// Answers to a database server's authentication requests (trust, cleartext,
// MD5, SCRAM-SHA-256 with or without channel binding).
#include "db_connection/login.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "c_strings/c_string.hpp"
#include "c_strings/cursor.hpp"
#include "logging/logger.hpp"
#include "protocol/md5.hpp"
#include "protocol/parse_authentication.hpp"
#include "scram_sha_256/nonce.hpp"

namespace db_connection::establish {

namespace {

constexpr const char* log_target = "db_connection::establish";
namespace v = error_variants;

// The lengths are given because a string_view built from a bare literal would stop at the NUL.
// They count it: 18 + 1 here and 13 + 1 for the plain name.
constexpr std::string_view plus_name{"SCRAM-SHA-256-PLUS\0", 19};
constexpr std::string_view plain_name{"SCRAM-SHA-256\0", 14};

errors::IoError too_long(const char* text) { return errors::IoError::custom(errors::IoError::Kind::Other, text); }

// 'p', the length and the bytes; the total size.
errors::Result<std::size_t, errors::IoError> write_password_message(std::string_view text_with_nul,
                                                                    std::span<std::byte> out) {
    // The cursor starts at the beginning of `out`. A write that fails midway leaves the earlier
    // bytes in place, so the buffer must not be sent after an error.
    c_strings::Cursor cursor(out);
    // The length field counts its own 4 bytes but not the tag, so the text may take at most the
    // i32 maximum minus 4. Checking before the cast below keeps the length from turning negative.
    if (text_with_nul.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 4) {
        return std::unexpected(too_long("Message length doesn't fit into i32"));
    }
    if (auto w = cursor.write_u8('p'); !w) return std::unexpected(w.error());
    // For "abc" with its NUL the text has 4 bytes, so the length field holds 8 and the returned
    // total is 1 + 8 = 9.
    if (auto w = cursor.write_i32_be(static_cast<std::int32_t>(text_with_nul.size() + 4)); !w) {
        return std::unexpected(w.error());
    }
    if (auto w = cursor.write(std::as_bytes(std::span(text_with_nul))); !w) return std::unexpected(w.error());
    return cursor.position();
}

// Only a view: it is valid as long as the bytes it was made from are neither overwritten nor
// freed.
std::string_view as_text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string mechanism_list(const protocol::auth::SASL& sasl) {
    std::string text = "[";
    for (std::size_t i = 0; i < sasl.names.size(); ++i) {
        if (i != 0) text += ", ";
        text += '"';
        text += sasl.names[i].view().text();
        text += '"';
    }
    return text + "]";
}

// Both sides include the NUL and are compared whole, so the plain name doesn't match an offer of
// the PLUS one although it is its beginning.
bool offers(const protocol::auth::SASL& sasl, std::string_view name_with_nul) {
    for (const auto& name : sasl.names) {
        if (as_text(name.view().bytes_with_nul()) == name_with_nul) {
            return true;
        }
    }
    return false;
}

// Starts the exchange. The checks run in a fixed order (mechanism, state, password), which decides
// the error reported when several apply. Only after they pass and a nonce exists does the state
// change, so a refusal up to there leaves it untouched.
errors::Result<LoginStep, Error> answer_sasl(const protocol::auth::SASL& sasl, std::span<std::byte> buffer,
                                             LoginState& state, scram_sha_256::TlsEndPointData channel_binding) {
    TYRN_LOG_TRACE(log_target, "SASL requested: {}", mechanism_list(sasl));
    std::string_view mechanism = plain_name;
    // With binding data PLUS is preferred and the plain mechanism is the fallback. Without it the
    // plain name chosen above stays, as PLUS can't be carried out.
    if (channel_binding) {
        if (offers(sasl, plus_name)) {
            mechanism = plus_name;
        } else if (!offers(sasl, plain_name)) {
            return std::unexpected(v::UnsupportedSASL{});
        }
    }
    // Anything but NoExchange blocks a new start, including Uninitialized after a failed step, so
    // one LoginState can't retry within the same attempt.
    if (!std::holds_alternative<NoExchange>(state.scram)) {
        return std::unexpected(v::ScramAlreadyInit{});
    }
    if (!state.password) {
        return std::unexpected(v::NoPassword{});
    }
    auto nonce = scram_sha_256::generate_nonce();
    if (!nonce) {
        return std::unexpected(v::ScramProcessing{ScramClientError::core(std::move(nonce.error()))});
    }
    const auto chosen = mechanism == plus_name ? scram_sha_256::Mechanism::ScramSha256Plus
                                               : scram_sha_256::Mechanism::ScramSha256;
    std::string first_message;
    // The user name goes in the StartupMessage; SCRAM's own stays empty.
    auto first = scram_sha_256::client_first_message("", *state.password, *nonce, std::move(channel_binding), chosen,
                                                     first_message);
    state.scram = FirstClientMessageSent{std::move(first)};
    // Set before anything is sent and cleared only by a verified SASLFinal, so an AuthenticationOk
    // in between is refused whatever step the exchange has reached.
    state.scram_unverified = true;
    auto written = write_sasl_initial_response(mechanism, first_message, buffer);
    if (!written) {
        return std::unexpected(v::ScramWriteFirstMessage{std::move(written.error())});
    }
    return Send{*written};
}

// Checks the server-first-message and pauses the login. Nothing is written to the buffer here; the
// answer comes from answer_with_keys once the caller has derived the salted password.
errors::Result<LoginStep, Error> answer_sasl_continue(std::span<const std::byte> data, LoginState& state) {
    TYRN_LOG_TRACE(log_target, "SASLContinue received");
    if (std::holds_alternative<NoExchange>(state.scram)) {
        return std::unexpected(v::ScramNotInit{});
    }
    // Taking the state out first means that each error return below leaves Uninitialized behind.
    // Later SCRAM messages then fail with a wrong-state error and can't resume a broken exchange.
    ScramClientState taken = std::exchange(state.scram, Uninitialized{});
    auto* first = std::get_if<FirstClientMessageSent>(&taken);
    if (first == nullptr) {
        return std::unexpected(
            v::ScramProcessing{ScramClientError::wrong_state("server first", scram_state_name(taken))});
    }
    // The client's own first message is needed here because the server's nonce must begin with the
    // one sent in it.
    auto server_first = scram_sha_256::read_server_first(first->first, as_text(data));
    if (!server_first) {
        return std::unexpected(v::ScramProcessing{ScramClientError::core(std::move(server_first.error()))});
    }
    // `first` points into `taken`, which is about to go away, so its contents are moved on. The
    // later steps still need its password and nonce.
    state.scram = KeysToDerive{std::move(first->first), std::move(*server_first)};
    return DeriveKeys{};
}

// Compares the server's final message with the signature computed when the client-final-message
// was built. This is where the server proves itself to the client.
errors::Result<LoginStep, Error> answer_sasl_final(std::span<const std::byte> data, LoginState& state) {
    TYRN_LOG_TRACE(log_target, "SASLFinal received");
    if (std::holds_alternative<NoExchange>(state.scram)) {
        return std::unexpected(v::ScramNotInit{});
    }
    ScramClientState taken = std::exchange(state.scram, Uninitialized{});
    auto* final_sent = std::get_if<FinalClientMessageSent>(&taken);
    if (final_sent == nullptr) {
        return std::unexpected(
            v::ScramProcessing{ScramClientError::wrong_state("server first", scram_state_name(taken))});
    }
    auto verified = scram_sha_256::handle_server_final(final_sent->server_signature, as_text(data));
    if (!verified) {
        return std::unexpected(v::ScramProcessing{ScramClientError::verification(std::move(verified.error()))});
    }
    // Back to NoExchange, so a repeated SASLFinal is answered with ScramNotInit. Clearing the flag
    // is what allows the AuthenticationOk that follows to count.
    state.scram = NoExchange{};
    state.scram_unverified = false;
    // SASLFinal needs no answer, so the caller just loads the next message.
    return ReadNext{};
}

}  // namespace

// Leaves the state as it is, so it may be called again until answer_with_keys consumes the pending
// keys. The result shares no memory with the state.
std::optional<KeyDerivation> pending_key_derivation(const LoginState& state) {
    const auto* pending = std::get_if<KeysToDerive>(&state.scram);
    if (pending == nullptr) {
        return std::nullopt;
    }
    return KeyDerivation{pending->first.password, pending->server_first.salt, pending->server_first.iterations};
}

// Resumes the login after DeriveKeys. `salted` has to come from the password, salt and iterations
// that pending_key_derivation returned for this same state; nothing here can check that, and a
// wrong value only shows as a failed login.
errors::Result<LoginStep, Error> answer_with_keys(std::span<std::byte> buffer, LoginState& state,
                                                  const scram_sha_256::Digest& salted) {
    if (std::holds_alternative<NoExchange>(state.scram)) {
        return std::unexpected(v::ScramNotInit{});
    }
    // As in the other steps, the state is taken before it is examined. Keys offered out of turn
    // therefore end the exchange as well as being refused.
    ScramClientState taken = std::exchange(state.scram, Uninitialized{});
    auto* pending = std::get_if<KeysToDerive>(&taken);
    if (pending == nullptr) {
        return std::unexpected(
            v::ScramProcessing{ScramClientError::wrong_state("derived keys", scram_state_name(taken))});
    }
    std::string final_message;
    const auto signature = scram_sha_256::client_final_message(pending->first, pending->server_first, salted,
                                                               final_message);
    // The signature the server is expected to send is kept, and the password, salt and nonces are
    // dropped with `taken`. It is stored before the write, so a failed write leaves this state in
    // place.
    state.scram = FinalClientMessageSent{signature};
    auto written = write_sasl_response(final_message, buffer);
    if (!written) {
        return std::unexpected(v::ScramWriteFinalMessage{std::move(written.error())});
    }
    return Send{*written};
}

std::string scram_state_name(const ScramClientState& state) {
    if (std::holds_alternative<FirstClientMessageSent>(state)) return "first client message sent";
    if (std::holds_alternative<KeysToDerive>(state)) return "keys to derive";
    if (std::holds_alternative<FinalClientMessageSent>(state)) return "final client message sent";
    if (std::holds_alternative<Uninitialized>(state)) return "uninitialized";
    // NoExchange ends up here. The wrong-state errors don't show this name, since each step turns
    // NoExchange away as ScramNotInit first.
    return "no exchange";
}

errors::Result<std::size_t, errors::IoError> write_sasl_initial_response(std::string_view mechanism_with_nul,
                                                                         std::string_view data,
                                                                         std::span<std::byte> out) {
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // The data has a length field of its own, so it must fit an i32 by itself. Testing it first
    // also keeps the sum in the next check small.
    if (data.size() > max) {
        return std::unexpected(too_long("Initial Response length doesn't fit into i32"));
    }
    if (mechanism_with_nul.size() + data.size() + 8 > max) {
        return std::unexpected(too_long("Message length doesn't fit into i32"));
    }
    c_strings::Cursor cursor(out);
    // The 8 stands for the two 4-byte length fields, the message's and the data's. The 14-byte
    // plain name with 28 bytes of data gives 14 + 28 + 8 = 50, and with the tag 51 bytes are
    // written.
    const auto length = static_cast<std::int32_t>(mechanism_with_nul.size() + data.size() + 8);
    if (auto w = cursor.write_u8('p'); !w) return std::unexpected(w.error());
    if (auto w = cursor.write_i32_be(length); !w) return std::unexpected(w.error());
    if (auto w = cursor.write(std::as_bytes(std::span(mechanism_with_nul))); !w) return std::unexpected(w.error());
    if (auto w = cursor.write_i32_be(static_cast<std::int32_t>(data.size())); !w) return std::unexpected(w.error());
    if (auto w = cursor.write(std::as_bytes(std::span(data))); !w) return std::unexpected(w.error());
    return cursor.position();
}

errors::Result<std::size_t, errors::IoError> write_sasl_response(std::string_view data, std::span<std::byte> out) {
    // A SASLResponse has the same layout as a password message, a 'p', a length and the payload.
    // The data goes in without a NUL, since its end follows from the length.
    return write_password_message(data, out);
}

errors::Result<LoginStep, Error> db_login(std::span<std::byte> buffer, std::size_t body_length, LoginState& state,
                                          scram_sha_256::TlsEndPointData channel_binding) {
    // The body starts at buffer[0] with the authentication code; tag and length are not part of
    // it. `body_length` must not exceed the size of `buffer`, as first() doesn't report that as an
    // error.
    auto parsed = protocol::parse_authentication(buffer.first(body_length));
    if (!parsed) {
        return std::unexpected(v::Auth{std::move(parsed.error())});
    }
    // The request borrows from the buffer that the answer overwrites: keep
    // what the answer needs first.
    const protocol::Authentication request = protocol::into_owned(*parsed);
    // std::visit needs the same return type from every handler, so those returning a bare step or
    // an unexpected value spell it out.
    return std::visit(
        errors::Overloaded{
            [&](const protocol::auth::Ok&) -> errors::Result<LoginStep, Error> {
                TYRN_LOG_TRACE(log_target, "Auth OK!");
                // A SCRAM exchange only counts once the server proved its signature.
                if (state.scram_unverified) {
                    return std::unexpected(v::ScramIncomplete{});
                }
                return Authenticated{};
            },
            [&](const protocol::auth::CleartextPassword&) -> errors::Result<LoginStep, Error> {
                TYRN_LOG_TRACE(log_target, "Cleartext password requested");
                if (!state.password) {
                    return std::unexpected(v::NoPassword{});
                }
                std::string text = *state.password;
                // The protocol wants the password as a NUL-terminated string, and LoginState keeps
                // it without one. The NUL is added to a copy, so the state stays usable for
                // another request.
                text.push_back('\0');
                auto written = write_password_message(text, buffer);
                if (!written) {
                    return std::unexpected(v::PlaintextError{std::move(written.error())});
                }
                return Send{*written};
            },
            [&](const protocol::auth::MD5Password& md5) -> errors::Result<LoginStep, Error> {
                TYRN_LOG_TRACE(log_target, "MD5 password requested");
                if (!state.password) {
                    return std::unexpected(v::NoPassword{});
                }
                const auto user = c_strings::to_c_string(state.user);
                const auto password = c_strings::to_c_string(*state.password);
                // The result is "md5" and 32 hex digits. With the NUL that makes 36 bytes, a
                // length field of 40 and a message of 41 bytes.
                std::string text = protocol::md5_password_hash(user, password, md5.salt.view());
                text.push_back('\0');
                auto written = write_password_message(text, buffer);
                if (!written) {
                    return std::unexpected(v::MD5Error{std::move(written.error())});
                }
                return Send{*written};
            },
            [&](const protocol::auth::SASL& sasl) { return answer_sasl(sasl, buffer, state, channel_binding); },
            [&](const protocol::auth::SASLContinue& next) { return answer_sasl_continue(next.data.view(), state); },
            [&](const protocol::auth::SASLFinal& last) {
                return answer_sasl_final(last.additional_data.view(), state);
            },
            [&](const auto& other) -> errors::Result<LoginStep, Error> {
                const protocol::Authentication shown = other;
                const std::string name = protocol::debug_text(shown);
                // The debug text may go on with the request's data after a space, and only the
                // name belongs in the error. Without a space find returns npos and substr keeps
                // the whole text.
                return std::unexpected(v::UnsupportedAuth{name.substr(0, name.find(' '))});
            },
        },
        request);
}

}  // namespace db_connection::establish
