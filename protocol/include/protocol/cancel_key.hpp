#pragma once
// A server's process id and secret key, as BackendKeyData carries them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace protocol {

struct CancelKey {
    std::int32_t process_id;
    std::int32_t secret_key;

    friend bool operator==(const CancelKey&, const CancelKey&) = default;
};

// Exactly 8 bytes; any other length logs "Body size unexpected: provided {},
// expected 8" (target protocol::cancellation) and gives nothing.
std::optional<CancelKey> parse_cancellation_key(std::span<const std::byte> body);

}  // namespace protocol
