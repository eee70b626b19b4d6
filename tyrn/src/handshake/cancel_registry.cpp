// Cancel key draws and the shared registry of live sessions' keys.
#include "tyrn/handshake/cancel_registry.hpp"

#include <cstdint>
#include <random>

#include "runtime/random.hpp"

namespace tyrn::handshake {

std::pair<CancelSender, CancelReceiver> new_cancel_channel() { return relay::cancel_channel(); }

std::size_t CancelKeyHash::operator()(const CancelKey& key) const noexcept {
    const auto pid = static_cast<std::uint32_t>(key.process_id);
    const auto secret = static_cast<std::uint32_t>(key.secret_key);
    return std::hash<std::uint64_t>{}((std::uint64_t{pid} << 32) | secret);
}

bool CancelRegistry::reserve(const CancelKey& key) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(key, std::nullopt).second;
}

bool CancelRegistry::attach(const CancelKey& key, CancelSender sender) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return false;
    }
    it->second.emplace(std::move(sender));
    return true;
}

std::optional<std::optional<CancelSender>> CancelRegistry::find(const CancelKey& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return std::optional<std::optional<CancelSender>>(it->second);
}

void CancelRegistry::release(const CancelKey& key) {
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

CancelKey new_cancel_key(CancelRegistry& registry) {
    return new_cancel_key(registry, [] {
        auto& rng = runtime::thread_rng();
        std::uniform_int_distribution<std::int32_t> process_ids(2, 2147483647);
        const auto process_id = process_ids(rng);
        const auto secret_key = static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
        return CancelKey{process_id, secret_key};
    });
}

bool attach_cancel_sender(CancelRegistry& registry, const CancelKey& key, CancelSender sender) {
    return registry.attach(key, std::move(sender));
}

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

CancelKeyGuard::CancelKeyGuard(std::shared_ptr<CancelRegistry> registry)
    : registry_(std::move(registry)), key_(new_cancel_key(*registry_)) {}

void CancelKeyGuard::release() noexcept {
    if (registry_) {
        release_cancel_key(*registry_, key_);
        registry_.reset();
    }
}

}  // namespace tyrn::handshake
