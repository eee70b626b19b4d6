// The fixed parts of client authentication: salts, nonces, the MD5 check.
#include "tyrn/handshake/client_authentication.hpp"

#include <cctype>

#include "errors/text.hpp"
#include "protocol/md5.hpp"
#include "runtime/random.hpp"
#include "tyrn/handshake/client_handshake.hpp"
#include "scram_sha_256/mechanism.hpp"
#include "scram_sha_256/nonce.hpp"

namespace tyrn::handshake {

namespace detail {

// Produces the random inputs of client authentication and judges a client's MD5 answer. A failing
// random source comes back as AuthenticationFailed, so no zeroed salt or missing nonce is passed
// on. The salt sent to the client has to be the very one later given to check_md5_answer, because
// the expected response is computed over it.
errors::Result<std::array<std::uint8_t, 4>, HandshakeError> md5_salt() {
    std::array<std::uint8_t, 4> salt{};
    if (!runtime::crypto_random_bytes(std::span<std::uint8_t>(salt))) {
        return std::unexpected(HandshakeError::AuthenticationFailed{"The cryptographic random generator failed"});
    }
    return salt;
}

errors::Result<std::string, HandshakeError> server_nonce() {
    auto nonce = scram_sha_256::generate_nonce();
    if (!nonce) {
        return std::unexpected(HandshakeError::AuthenticationFailed{nonce.error().message()});
    }
    return std::move(*nonce);
}

postgre_sql_errors::PostgreError invalid_mechanism_error() {
    return fatal_error(postgre_sql_errors::sql_state::ConnectionException::ProtocolViolation,
                       "client selected an invalid SASL authentication mechanism");
}

}  // namespace detail

std::vector<std::string> offered_mechanisms(bool channel_binding) {
    std::vector<std::string> names{std::string(scram_sha_256::mechanism_name(scram_sha_256::Mechanism::ScramSha256))};
    if (channel_binding) {
        names.emplace_back(scram_sha_256::mechanism_name(scram_sha_256::Mechanism::ScramSha256Plus));
    }
    return names;
}

Md5Check check_md5_answer(std::span<const std::byte> body, const std::string& stored,
                          const std::array<std::uint8_t, 4>& salt) {
    if (body.empty()) {
        return Md5Check::InvalidFormat;
    }
    // The last byte is left out as the terminator of the client's C string. The emptiness test
    // above has to come first, since size() - 1 on an empty body would wrap around to a huge
    // length.
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size() - 1);
    const auto rest = protocol::strip_md5_prefix(text);
    if (!rest || errors::first_invalid_utf8(*rest)) {
        return Md5Check::InvalidFormat;
    }
    std::string answer(*rest);
    // The answer is folded to lower case before the check, so the hex digits 3F and 3f count as
    // equal. The cast to unsigned char is needed because std::tolower is undefined for negative
    // char values.
    for (char& c : answer) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return auth_users::md5_salted_response(stored, salt, answer) ? Md5Check::Accepted : Md5Check::InvalidCredentials;
}

}  // namespace tyrn::handshake
