// SCRAM-SHA-256 key arithmetic: SASLprep, PBKDF2, SHA-256 and running HMACs.
// The plain SHA-256 state API is deprecated in favour of EVP contexts, whose
// set-up and copies cost far more; a digest and an HMAC need nothing but it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "scram_sha_256/keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <stringprep.h>

#include "errors/text.hpp"
#include "scram_sha_256/base64.hpp"

namespace scram_sha_256 {

namespace {

// OpenSSL fails here only on allocation failure or a broken installation,
// neither of which an exchange can recover from.
[[noreturn]] void crypto_failure(const char* what) {
    fmt::print(stderr, "scram-sha-256: OpenSSL failed in {}\n", what);
    std::abort();
}

Digest hmac(std::span<const std::uint8_t> key, std::string_view message) {
    RunningHmac running(key);
    running.update(message);
    return running.finish();
}

// The password as SASLprep prepares it, or unchanged where SASLprep does not
// apply. Interior NULs are prohibited by SASLprep, and would also cut the C
// string that libidn takes, so they keep the bytes as they are.
std::string prepared_password(std::string_view password) {
    if (errors::first_invalid_utf8(password) || password.find('\0') != std::string_view::npos) {
        return std::string(password);
    }
    const std::string input(password);
    char* output = nullptr;
    const int rc = stringprep_profile(input.c_str(), &output, "SASLprep", STRINGPREP_NO_UNASSIGNED);
    if (rc != STRINGPREP_OK || output == nullptr) {
        std::free(output);
        return input;
    }
    std::string prepared(output);
    std::free(output);
    return prepared;
}

}  // namespace

// HMAC-SHA-256 (RFC 2104) over two plain SHA-256 states, keyed once: a
// copy is a copy of two small structs, where a library MAC context would
// take locks, reference counts and parameter lookups at every fork.
struct RunningHmac::State {
    SHA256_CTX inner;  // fed key ^ ipad, then the message
    SHA256_CTX outer;  // fed key ^ opad; takes the inner digest at the end
};

RunningHmac::RunningHmac(std::span<const std::uint8_t> key) : state_(new State) {
    constexpr std::size_t block = SHA256_CBLOCK;
    std::array<std::uint8_t, block> padded{};
    if (key.size() > block) {
        const Digest hashed = sha256(key);
        std::copy(hashed.begin(), hashed.end(), padded.begin());
    } else {
        std::copy(key.begin(), key.end(), padded.begin());
    }
    std::array<std::uint8_t, block> pad{};
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x36;
    SHA256_Init(&state_->inner);
    SHA256_Update(&state_->inner, pad.data(), pad.size());
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x5c;
    SHA256_Init(&state_->outer);
    SHA256_Update(&state_->outer, pad.data(), pad.size());
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(pad.data(), pad.size());
}

RunningHmac::RunningHmac(const RunningHmac& other) : state_(new State(*other.state_)) {}

RunningHmac& RunningHmac::operator=(const RunningHmac& other) {
    if (this != &other) {
        RunningHmac copy(other);
        std::swap(state_, copy.state_);
    }
    return *this;
}

RunningHmac::RunningHmac(RunningHmac&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

RunningHmac& RunningHmac::operator=(RunningHmac&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

RunningHmac::~RunningHmac() {
    if (state_ != nullptr) {
        OPENSSL_cleanse(state_, sizeof(State));  // keyed states stand for the key
        delete state_;
    }
}

void RunningHmac::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void RunningHmac::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        SHA256_Update(&state_->inner, bytes.data(), bytes.size());
    }
}

Digest RunningHmac::finish() {
    Digest inner{};
    SHA256_Final(inner.data(), &state_->inner);
    SHA256_Update(&state_->outer, inner.data(), inner.size());
    Digest digest{};
    SHA256_Final(digest.data(), &state_->outer);
    return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), bytes.size());
    Digest digest{};
    SHA256_Final(digest.data(), &context);
    return digest;
}

Digest salted_password(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations) {
    std::string prepared = prepared_password(password);
    // Hi with one iteration is U1, which is also what RFC 5802 gives for 0.
    const std::uint32_t rounds = iterations == 0 ? 1 : iterations;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (context == nullptr) {
        crypto_failure("EVP_KDF_CTX_new");
    }
    // OSSL_PARAM wants mutable pointers; the salt is copied to give it one.
    std::vector<std::uint8_t> salt_copy(salt.begin(), salt.end());
    std::uint64_t iteration_count = rounds;
    int pkcs5_mode = 1;  // RFC 8018 bounds only, no extra minimum on salt or count
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, prepared.data(), prepared.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iteration_count),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5_mode),
        OSSL_PARAM_construct_end(),
    };
    Digest digest{};
    const int rc = EVP_KDF_derive(context, digest.data(), digest.size(), params);
    EVP_KDF_CTX_free(context);
    if (rc != 1) {
        crypto_failure("EVP_KDF_derive");
    }
    return digest;
}

std::optional<Digest> salted_password_until(std::string_view password, std::span<const std::uint8_t> salt,
                                            std::uint32_t iterations, const std::atomic<bool>& stop) {
    constexpr std::uint32_t stop_check_every = 4096;
    const std::string prepared = prepared_password(password);
    const RunningHmac keyed(std::span(reinterpret_cast<const std::uint8_t*>(prepared.data()), prepared.size()));
    // U1 = HMAC(password, salt || INT(1)); Ui = HMAC(password, Ui-1); Hi = U1 ^ ... ^ Un.
    RunningHmac first(keyed);
    first.update(salt);
    static constexpr std::array<std::uint8_t, 4> block_one{0, 0, 0, 1};
    first.update(block_one);
    Digest u = first.finish();
    Digest result = u;
    const std::uint32_t rounds = iterations == 0 ? 1 : iterations;
    RunningHmac::State state{};
    Digest inner{};
    bool stopped = false;
    for (std::uint32_t i = 1; i < rounds; ++i) {
        if (i % stop_check_every == 0 && stop.load(std::memory_order_relaxed)) {
            stopped = true;
            break;
        }
        state = *keyed.state_;
        SHA256_Update(&state.inner, u.data(), u.size());
        SHA256_Final(inner.data(), &state.inner);
        SHA256_Update(&state.outer, inner.data(), inner.size());
        SHA256_Final(u.data(), &state.outer);
        for (std::size_t b = 0; b < result.size(); ++b) result[b] ^= u[b];
    }
    OPENSSL_cleanse(&state, sizeof(state));
    OPENSSL_cleanse(inner.data(), inner.size());
    OPENSSL_cleanse(u.data(), u.size());
    if (stopped) {
        OPENSSL_cleanse(result.data(), result.size());
        return std::nullopt;
    }
    return result;
}

ScramSecret stored_secret(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations) {
    const Digest salted = salted_password(password, salt, iterations);
    const Digest stored_key = sha256(client_key(salted));
    const Digest server = server_key(salted);
    return ScramSecret{
        .salt = std::make_shared<const std::string>(encode_base64(salt)),
        .stored_key = stored_key,
        .server_key = server,
        .hmacs = std::make_shared<const KeyedHmacs>(KeyedHmacs{RunningHmac(stored_key), RunningHmac(server)}),
        .iterations = iterations,
    };
}

Digest client_key(const Digest& salted_password) { return hmac(salted_password, "Client Key"); }

Digest server_key(const Digest& salted_password) { return hmac(salted_password, "Server Key"); }

ScramServerState scram_server_keys(const ScramSecret& secret, TlsEndPointData tls_end_point) {
    return ScramServerState{
        .salt = secret.salt,
        .stored_key = secret.stored_key,
        .server_key = secret.server_key,
        .tls_end_point = std::move(tls_end_point),
        .iterations = secret.iterations,
        .hmacs = secret.hmacs,
    };
}

RunningHmac hmac_client_first(RunningHmac hmac, std::string_view message) {
    hmac.update(message);
    hmac.update(std::string_view(","));
    return hmac;
}

RunningHmac hmac_server_first(RunningHmac hmac, std::string_view nonce, std::string_view salt,
                              std::uint32_t iterations) {
    hmac.update(std::string_view("r="));
    hmac.update(nonce);
    hmac.update(std::string_view(",s="));
    hmac.update(salt);
    hmac.update(fmt::format(",i={},", iterations));
    return hmac;
}

Digest auth_message_hmac(RunningHmac hmac, std::string_view channel_binding, std::string_view nonce) {
    hmac.update(std::string_view("c="));
    hmac.update(channel_binding);
    hmac.update(std::string_view(",r="));
    hmac.update(nonce);
    return hmac.finish();
}

Digest xor32(const Digest& a, const Digest& b) {
    Digest result{};
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = a[i] ^ b[i];
    }
    return result;
}

bool digests_equal(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace scram_sha_256
