#pragma once
// Answering a database server's authentication requests while a backend is
// opened: trust, cleartext, MD5, SCRAM-SHA-256 and SCRAM-SHA-256-PLUS.
//
//   LoginState state = new_login_state(user, password);
//   // for every Authentication message ('R') loaded into `buffer`:
//   auto step = db_login(buffer, body_length, state, channel_binding);
//   // Send(n): send buffer[0..n); ReadNext: load the next message;
//   // Authenticated: AuthenticationOk arrived;
//   // DeriveKeys: run pending_key_derivation(state) off the workers, then
//   //   answer_with_keys(buffer, state, salted) gives the Send.
//
// It never waits and never derives a SCRAM key itself (a server may ask for
// millions of iterations); reading, sending and deriving are the caller's. The answer is written
// into the start of `buffer`, over the body just parsed. Log target
// "db_connection::establish".

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db_connection/establish_error.hpp"
#include "scram_sha_256/client.hpp"

namespace db_connection::establish {

// The SCRAM exchange of one attempt.
struct NoExchange {};
struct Uninitialized {};
struct FirstClientMessageSent {
    scram_sha_256::ScramClientFirstState first;
};
// The server-first-message arrived and was checked; its keys are derived next.
struct KeysToDerive {
    scram_sha_256::ScramClientFirstState first;
    scram_sha_256::ServerFirst server_first;
};
struct FinalClientMessageSent {
    scram_sha_256::Digest server_signature;
};
using ScramClientState =
    std::variant<NoExchange, Uninitialized, FirstClientMessageSent, KeysToDerive, FinalClientMessageSent>;

// "uninitialized", "first client message sent", "keys to derive", "final client message sent"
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
struct DeriveKeys {};
using LoginStep = std::variant<Send, ReadNext, Authenticated, DeriveKeys>;

errors::Result<LoginStep, Error> db_login(std::span<std::byte> buffer, std::size_t body_length, LoginState& state,
                                          scram_sha_256::TlsEndPointData channel_binding);

// What the key derivation of a DeriveKeys step needs, copied so that it may
// run on another thread: scram_sha_256::salted_password(_until) over it.
// Nothing unless the exchange waits for its keys.
struct KeyDerivation {
    std::string password;
    std::vector<std::uint8_t> salt;
    std::uint32_t iterations = 0;
};
std::optional<KeyDerivation> pending_key_derivation(const LoginState& state);

// Writes the client-final-message from the derived salted password into
// `buffer`: the Send of the exchange that DeriveKeys paused.
errors::Result<LoginStep, Error> answer_with_keys(std::span<std::byte> buffer, LoginState& state,
                                                  const scram_sha_256::Digest& salted);

// The SASL messages, written at the start of `out`: the total size written.
errors::Result<std::size_t, errors::IoError> write_sasl_initial_response(std::string_view mechanism_with_nul,
                                                                         std::string_view data,
                                                                         std::span<std::byte> out);
errors::Result<std::size_t, errors::IoError> write_sasl_response(std::string_view data, std::span<std::byte> out);

}  // namespace db_connection::establish
