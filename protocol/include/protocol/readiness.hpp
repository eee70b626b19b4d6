#pragma once
// The transaction status carried by ReadyForQuery.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace protocol {

enum class Readiness : std::uint8_t {
    Idle,         // 'I'
    Transaction,  // 'T'
    Failed,       // 'E'
};

// "Idle", "Transaction", "Failed".
std::string_view readiness_text(Readiness readiness) noexcept;

// Nothing for any other byte, after a warning "Unknown readiness {}"
// (target protocol::common); the caller decides what nothing means.
std::optional<Readiness> parse_readiness(std::uint8_t status);

}  // namespace protocol

template <>
struct fmt::formatter<protocol::Readiness> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(protocol::Readiness readiness, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(protocol::readiness_text(readiness), ctx);
    }
};
