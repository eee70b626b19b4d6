/*
 * Splits a body of exactly 8 bytes into two big-endian 32-bit integers, at offsets 0 and 4; any
 * other size is logged and gives nothing.
 */
#include "protocol/cancel_key.hpp"

#include "logging/logger.hpp"
#include "parse_support.hpp"

namespace protocol {

std::optional<CancelKey> parse_cancellation_key(std::span<const std::byte> body) {
    constexpr std::size_t expected = 8;
    if (body.size() != expected) {
        TYRN_LOG_ERROR("protocol::cancellation", "Body size unexpected: provided {}, expected {}", body.size(),
                       expected);
        return std::nullopt;
    }
    return CancelKey{detail::read_i32_be(body), detail::read_i32_be(body.subspan(4))};
}

}  // namespace protocol
