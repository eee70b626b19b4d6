#pragma once
// Fresh nonce parts for SCRAM exchanges.

#include <cstddef>
#include <string>

#include "errors/error.hpp"

namespace scram_sha_256 {

inline constexpr std::size_t nonce_length = 20;

class RandomError final : public errors::Error {
public:
    std::string message() const override { return "The cryptographic random generator failed"; }
};

// 20 letters and digits from the cryptographic random generator.
errors::Result<std::string, RandomError> generate_nonce();

}  // namespace scram_sha_256
