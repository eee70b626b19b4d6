#pragma once
// The fixed values of both SCRAM targets, which their seeds were made with:
// a password, a salt and iteration count, and both nonces.
#include <cstdint>
#include <string_view>
#include <utility>

#include "fuzz/targets.hpp"

namespace fuzz::scram {

inline constexpr std::string_view user = "bob";
inline constexpr std::string_view password = "secret";
inline constexpr std::string_view salt = "tyrn-fuzz-salt16";
inline constexpr std::uint32_t iterations = 4096;
inline constexpr std::string_view client_nonce = "rOprNGfwEbeRWgbNEkqO";
inline constexpr std::string_view server_nonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

// The input as two messages: up to the first NUL, and after it.
inline std::pair<std::string_view, std::string_view> two_messages(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const auto cut = text.find('\0');
    if (cut == std::string_view::npos) {
        return {text, {}};
    }
    return {text.substr(0, cut), text.substr(cut + 1)};
}

}  // namespace fuzz::scram
