/*
 * Gives each thread its own Mersenne Twister, seeded on first use from OpenSSL's random bytes, so
 * draws need no lock. Bounded draws use that engine; crypto_random_bytes asks OpenSSL each time
 * and reports failure.
 */
#include "runtime/random.hpp"

#include <array>
#include <limits>

#include <openssl/rand.h>

namespace runtime {

namespace {

std::mt19937_64 seeded_engine() {
    std::array<std::uint8_t, 32> seed_bytes{};
    if (!crypto_random_bytes(seed_bytes)) {
        // When OpenSSL fails, each seed byte keeps the low eight bits of one device draw.
        std::random_device device;
        for (auto& byte : seed_bytes) byte = static_cast<std::uint8_t>(device());
    }
    std::array<std::uint32_t, 8> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Low byte first on every host: bytes 1, 2, 0, 0 give 513.
        words[i] = static_cast<std::uint32_t>(seed_bytes[4 * i]) |
                   static_cast<std::uint32_t>(seed_bytes[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(seed_bytes[4 * i + 2]) << 16 |
                   static_cast<std::uint32_t>(seed_bytes[4 * i + 3]) << 24;
    }
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
}

}  // namespace

std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 engine = seeded_engine();
    return engine;
}

std::uint64_t random_below(std::uint64_t bound) {
    // For zero, bound - 1 below would wrap to the largest value. The range includes both ends: 6
    // gives 0 to 5.
    if (bound == 0) return 0;
    std::uniform_int_distribution<std::uint64_t> distribution(0, bound - 1);
    return distribution(thread_rng());
}

bool crypto_random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length: fill large buffers in pieces.
    constexpr std::size_t piece = static_cast<std::size_t>(std::numeric_limits<int>::max());
    for (std::size_t offset = 0; offset < out.size(); offset += piece) {
        const std::size_t length = std::min(piece, out.size() - offset);
        // A failure leaves earlier pieces written, so false means out is unusable.
        if (RAND_bytes(out.data() + offset, static_cast<int>(length)) != 1) {
            return false;
        }
    }
    return true;
}

bool crypto_random_bytes(std::span<std::byte> out) {
    return crypto_random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
}

}  // namespace runtime
