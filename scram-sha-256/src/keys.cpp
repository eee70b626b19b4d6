#include "scram_sha_256/keys.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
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

EVP_MAC* hmac_algorithm() {
    static EVP_MAC* const mac = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (fetched == nullptr) {
            crypto_failure("EVP_MAC_fetch");
        }
        return fetched;
    }();
    return mac;
}

// Fetched once: EVP_sha256() makes every digest look its implementation up
// again under the library's locks.
const EVP_MD* sha256_algorithm() {
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) {
            crypto_failure("EVP_MD_fetch");
        }
        return fetched;
    }();
    return md;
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

struct RunningHmac::State {
    EVP_MAC_CTX* context;
};

RunningHmac::RunningHmac(std::span<const std::uint8_t> key) : state_(new State{EVP_MAC_CTX_new(hmac_algorithm())}) {
    if (state_->context == nullptr) {
        crypto_failure("EVP_MAC_CTX_new");
    }
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is valid for HMAC; give OpenSSL a non-null pointer for it.
    static const std::uint8_t no_key = 0;
    if (EVP_MAC_init(state_->context, key.empty() ? &no_key : key.data(), key.size(), params) != 1) {
        crypto_failure("EVP_MAC_init");
    }
}

RunningHmac::RunningHmac(const RunningHmac& other) : state_(new State{EVP_MAC_CTX_dup(other.state_->context)}) {
    if (state_->context == nullptr) {
        crypto_failure("EVP_MAC_CTX_dup");
    }
}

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
        EVP_MAC_CTX_free(state_->context);
        delete state_;
    }
}

void RunningHmac::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void RunningHmac::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    if (EVP_MAC_update(state_->context, bytes.data(), bytes.size()) != 1) {
        crypto_failure("EVP_MAC_update");
    }
}

Digest RunningHmac::finish() {
    Digest digest{};
    std::size_t length = 0;
    if (EVP_MAC_final(state_->context, digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
        crypto_failure("EVP_MAC_final");
    }
    return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_algorithm(), nullptr) != 1 ||
        length != digest.size()) {
        crypto_failure("EVP_Digest");
    }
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
