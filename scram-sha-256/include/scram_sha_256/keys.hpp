#pragma once
// The arithmetic of SCRAM-SHA-256: salted password, client, stored and
// server keys, and the signatures over the AuthMessage, which both sides
// feed to running HMACs part by part instead of building it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scram_sha_256 {

using Digest = std::array<std::uint8_t, 32>;

// The channel-binding data of a TLS connection ("tls-server-end-point");
// null without TLS. Shared read-only between the stream and exchanges.
using TlsEndPointData = std::shared_ptr<const std::vector<std::uint8_t>>;

// Shares the data a stream reports (nothing without TLS).
inline TlsEndPointData share_tls_end_point(std::optional<std::vector<std::uint8_t>> data) {
    return data ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*data)) : nullptr;
}

// An HMAC-SHA-256 computation fed in parts. Copying forks it.
class RunningHmac {
public:
    explicit RunningHmac(std::span<const std::uint8_t> key);
    RunningHmac(const RunningHmac& other);
    RunningHmac& operator=(const RunningHmac& other);
    RunningHmac(RunningHmac&& other) noexcept;
    RunningHmac& operator=(RunningHmac&& other) noexcept;
    ~RunningHmac();

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    // Ends the computation; the object must not be fed again.
    Digest finish();

private:
    friend std::optional<Digest> salted_password_until(std::string_view, std::span<const std::uint8_t>, std::uint32_t,
                                                       const std::atomic<bool>&);
    struct State;
    State* state_;
};

// HMACs already keyed with a secret's StoredKey and ServerKey: an exchange
// forks them instead of keying new ones.
struct KeyedHmacs {
    RunningHmac stored_key;
    RunningHmac server_key;
};

// A user's stored secret: what the server keeps instead of the password,
// derived once when the secret is made.
struct ScramSecret {
    std::shared_ptr<const std::string> salt;  // Base64 text, as "s=" carries it
    Digest stored_key;                        // H(HMAC(SaltedPassword, "Client Key"))
    Digest server_key;                        // HMAC(SaltedPassword, "Server Key")
    std::shared_ptr<const KeyedHmacs> hmacs;  // keyed with the two keys above
    std::uint32_t iterations;
};

// The keys of one server-side exchange.
struct ScramServerState {
    std::shared_ptr<const std::string> salt;
    Digest stored_key;
    Digest server_key;
    TlsEndPointData tls_end_point;
    std::uint32_t iterations;
    // Keyed with stored_key and server_key; null: keyed when the exchange starts.
    std::shared_ptr<const KeyedHmacs> hmacs = nullptr;
};

Digest sha256(std::span<const std::uint8_t> bytes);

// Hi(SASLprep(password), salt, iterations). A password that is not UTF-8,
// or that SASLprep refuses, is used byte for byte. 0 iterations count as 1.
Digest salted_password(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations);

// The same derivation, given up (nothing) once `stop` is set; `stop` is
// looked at every few thousand iterations. For derivations that run on a
// thread of their own while their requester may stop waiting.
std::optional<Digest> salted_password_until(std::string_view password, std::span<const std::uint8_t> salt,
                                            std::uint32_t iterations, const std::atomic<bool>& stop);

// The secret kept for `password`: the key derivation runs here, once.
ScramSecret stored_secret(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations);

Digest client_key(const Digest& salted_password);
Digest server_key(const Digest& salted_password);

// The keys of an exchange with the secret's owner; no key is derived here.
ScramServerState scram_server_keys(const ScramSecret& secret, TlsEndPointData tls_end_point);

// Feeds `message` and ",".
RunningHmac hmac_client_first(RunningHmac hmac, std::string_view message);
// Feeds "r=<nonce>,s=<salt>,i=<iterations>,".
RunningHmac hmac_server_first(RunningHmac hmac, std::string_view nonce, std::string_view salt,
                              std::uint32_t iterations);
// Feeds "c=<channel binding>,r=<nonce>" and finishes.
Digest auth_message_hmac(RunningHmac hmac, std::string_view channel_binding, std::string_view nonce);

Digest xor32(const Digest& a, const Digest& b);

// Compares in time independent of where the first difference lies.
bool digests_equal(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

}  // namespace scram_sha_256
