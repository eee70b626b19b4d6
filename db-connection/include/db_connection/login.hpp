#pragma once
// Answering a database server's authentication requests while a backend is
// opened: trust, cleartext, MD5, SCRAM-SHA-256 and SCRAM-SHA-256-PLUS.
//
//   LoginState state = new_login_state(user, password);
//   // for every Authentication message ('R') loaded into `buffer`:
//   auto step = db_login(buffer, body_length, state, channel_binding);
//   // Send(n): send buffer[0..n); ReadNext: load the next message;
//   // Authenticated: AuthenticationOk arrived.
//
// It never waits; reading and sending are the caller's. The answer is written
// into the start of `buffer`, over the body just parsed. Log target
// "db_connection::establish".

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "db_connection/establish_error.hpp"
#include "scram_sha_256/client.hpp"

namespace db_connection::establish {

// The SCRAM exchange of one attempt.
struct NoExchange {};
struct Uninitialized {};
struct FirstClientMessageSent {
    scram_sha_256::ScramClientFirstState first;
};
struct FinalClientMessageSent {
    scram_sha_256::Digest server_signature;
};
using ScramClientState = std::variant<NoExchange, Uninitialized, FirstClientMessageSent, FinalClientMessageSent>;

// "uninitialized", "first client message sent", "final client message sent"
std::string scram_state_name(const ScramClientState& state);

struct LoginState {
    ScramClientState scram = NoExchange{};
    std::string user;                     // without its NUL
    std::optional<std::string> password;  // without its NUL
    // A SCRAM exchange was started and its server signature not yet verified.
    bool scram_unverified = false;
};

struct Send {
    std::size_t length;
};
struct ReadNext {};
struct Authenticated {};
using LoginStep = std::variant<Send, ReadNext, Authenticated>;

errors::Result<LoginStep, Error> db_login(std::span<std::byte> buffer, std::size_t body_length, LoginState& state,
                                          scram_sha_256::TlsEndPointData channel_binding);

// The SASL messages, written at the start of `out`: the total size written.
errors::Result<std::size_t, errors::IoError> write_sasl_initial_response(std::string_view mechanism_with_nul,
                                                                         std::string_view data,
                                                                         std::span<std::byte> out);
errors::Result<std::size_t, errors::IoError> write_sasl_response(std::string_view data, std::span<std::byte> out);

}  // namespace db_connection::establish
