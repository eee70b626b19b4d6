// Cancel key draws and the shared registry of live sessions' keys.
#include "tyrn/handshake/cancel_registry.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "runtime/random.hpp"

namespace tyrn::handshake {

std::pair<CancelSender, CancelReceiver> new_cancel_channel() { return relay::cancel_channel(); }

// Packs both numbers into one 64-bit value. The casts to unsigned come first because a negative
// secret would otherwise be sign-extended over the process id: id 5 with secret -1 packs to
// 0x00000005ffffffff.
std::size_t CancelKeyHash::operator()(const CancelKey& key) const noexcept {
    const auto pid = static_cast<std::uint32_t>(key.process_id);
    const auto secret = static_cast<std::uint32_t>(key.secret_key);
    return std::hash<std::uint64_t>{}((std::uint64_t{pid} << 32) | secret);
}

// Claims the key with no sender yet. If the key is already present, the result is false and the
// existing entry stays as it was.
bool CancelRegistry::reserve(const CancelKey& key) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(key, std::nullopt).second;
}

// Works only on a reserved key; after a release it returns false and the sender is not stored. A
// second attach replaces the earlier sender.
bool CancelRegistry::attach(const CancelKey& key, CancelSender sender) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return false;
    }
    it->second.emplace(std::move(sender));
    return true;
}

// The outer optional tells whether the key is known, the inner one whether a sender is attached.
// The sender is copied out, so the caller uses it without holding the lock.
std::optional<std::optional<CancelSender>> CancelRegistry::find(const CancelKey& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return std::optional<std::optional<CancelSender>>(it->second);
}

void CancelRegistry::release(const CancelKey& key) {
    // Locals are destroyed in reverse order, so this declaration has to stay above the lock.
    std::optional<CancelSender> dropped;  // dropped after the lock is released
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
        dropped = std::move(it->second);
        entries_.erase(it);
    }
}

std::size_t CancelRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<CancelKey> draw_cancel_key() {
    // Whoever could predict a key could cancel that session's queries: both
    // numbers come from the cryptographic generator. The process id keeps 31
    // bits and draws again below 2, which leaves it uniform over 2..=2^31-1.
    for (;;) {
        std::array<std::uint8_t, 8> bytes{};
        if (!runtime::crypto_random_bytes(std::span<std::uint8_t>(bytes))) {
            return std::nullopt;
        }
        // Reads four bytes, highest first: 0, 0, 1, 2 give 258. Offset 0 supplies the process id
        // and offset 4 the secret, which keeps all 32 bits and can be negative.
        const auto word = [&bytes](std::size_t at) {
            return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                   (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
        };
        const auto process_id = static_cast<std::int32_t>(word(0) & 0x7fff'ffffU);
        if (process_id < 2) {
            continue;
        }
        return CancelKey{process_id, static_cast<std::int32_t>(word(4))};
    }
}

std::optional<CancelKey> new_cancel_key(CancelRegistry& registry) { return new_cancel_key(registry, draw_cancel_key); }

bool attach_cancel_sender(CancelRegistry& registry, const CancelKey& key, CancelSender sender) {
    return registry.attach(key, std::move(sender));
}

// Flattens the nested optional into three outcomes; a key that is reserved but has no sender yet
// counts as not armed.
CancelLookup find_cancel_sender(const CancelRegistry& registry, const CancelKey& key) {
    auto found = registry.find(key);
    if (!found) {
        return CancelNotFound{};
    }
    if (!*found) {
        return CancelNotArmed{};
    }
    return CancelArmed{std::move(**found)};
}

void release_cancel_key(CancelRegistry& registry, const CancelKey& key) { registry.release(key); }

std::optional<CancelKeyGuard> CancelKeyGuard::draw(std::shared_ptr<CancelRegistry> registry) {
    const auto key = new_cancel_key(*registry);
    if (!key) {
        return std::nullopt;
    }
    return CancelKeyGuard(std::move(registry), *key);
}

// Dropping the registry pointer makes a second call do nothing, so the key is given back once.
void CancelKeyGuard::release() noexcept {
    if (registry_) {
        release_cancel_key(*registry_, key_);
        registry_.reset();
    }
}

}  // namespace tyrn::handshake
