#include "scram_sha_256/nonce.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include <openssl/rand.h>

namespace scram_sha_256 {

errors::Result<std::string, RandomError> generate_nonce() {
    constexpr std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Bytes at or above the largest multiple of 62 are dropped, so every
    // symbol is equally likely.
    constexpr unsigned limit = 256 / symbols.size() * symbols.size();
    std::string nonce;
    nonce.reserve(nonce_length);
    while (nonce.size() < nonce_length) {
        std::array<std::uint8_t, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            return std::unexpected(RandomError{});
        }
        for (const std::uint8_t byte : bytes) {
            if (byte < limit && nonce.size() < nonce_length) {
                nonce += symbols[byte % symbols.size()];
            }
        }
    }
    return nonce;
}

}  // namespace scram_sha_256
