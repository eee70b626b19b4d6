#pragma once
// Random numbers: a fast per-thread generator (select start, jitter) and the
// operating system's cryptographic generator (nonces, salts, cancel keys).

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

namespace runtime {

// The calling thread's own generator, seeded from the cryptographic one.
// Use it with the standard distributions; never share it between threads.
std::mt19937_64& thread_rng();

// A uniformly drawn number in [0, bound); 0 when bound is 0.
std::uint64_t random_below(std::uint64_t bound);

// Fills `out` from the cryptographic generator (OpenSSL RAND_bytes).
// Returns false, with `out` unspecified, when the generator fails.
[[nodiscard]] bool crypto_random_bytes(std::span<std::uint8_t> out);
[[nodiscard]] bool crypto_random_bytes(std::span<std::byte> out);

}  // namespace runtime
