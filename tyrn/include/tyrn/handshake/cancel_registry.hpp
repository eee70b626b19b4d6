#pragma once
// Cancel keys of client sessions and the registry that routes a client's
// CancelRequest to the session owning the key.
//
//   auto registry = std::make_shared<CancelRegistry>();
//   auto key = CancelKeyGuard::draw(registry); // drawn and reserved, no sender yet
//   auto [tx, rx] = new_cancel_channel();
//   attach_cancel_sender(*registry, key->key(), std::move(tx));   // once relaying
//   ... the guard's destructor removes the entry on every path ...
//
//   auto found = find_cancel_sender(*registry, requested);   // from a CancelRequest
//
// The registry's mutex is held for one map operation at a time, never
// across a wait or a send.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "protocol/cancel_key.hpp"
#include "relay/relay.hpp"

namespace tyrn::handshake {

// A process id and a secret key, as BackendKeyData and CancelRequest carry them.
using CancelKey = protocol::CancelKey;

// The session's cancel channel (capacity 1, signals carry no data), whose
// receiving end goes to the relay.
using CancelSender = relay::CancelSender;
using CancelReceiver = relay::CancelReceiver;

std::pair<CancelSender, CancelReceiver> new_cancel_channel();

struct CancelKeyHash {
    std::size_t operator()(const CancelKey& key) const noexcept;
};

// Every live session's key, with its sender once the session relays.
class CancelRegistry {
public:
    CancelRegistry() = default;
    CancelRegistry(const CancelRegistry&) = delete;
    CancelRegistry& operator=(const CancelRegistry&) = delete;

    // Inserts the key without a sender unless present; answers whether it was new.
    bool reserve(const CancelKey& key);
    // Stores the sender in an existing entry; false when the entry is missing.
    bool attach(const CancelKey& key, CancelSender sender);
    // Not found; found without a sender (nullopt inside); found with a copy of it.
    std::optional<std::optional<CancelSender>> find(const CancelKey& key) const;
    void release(const CancelKey& key);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<CancelKey, std::optional<CancelSender>, CancelKeyHash> entries_;
};

// What a CancelRequest's key finds.
struct CancelNotFound {};
struct CancelNotArmed {};
struct CancelArmed {
    CancelSender sender;
};
using CancelLookup = std::variant<CancelNotFound, CancelNotArmed, CancelArmed>;

// One pair from the cryptographic generator: process id uniform in
// 2..=2147483647, secret key any 32 bits. Nothing when the generator fails.
std::optional<CancelKey> draw_cancel_key();

// Draws a key that no live session holds and reserves it; nothing when the
// generator fails.
std::optional<CancelKey> new_cancel_key(CancelRegistry& registry);

// The same with the pairs drawn by `draw` (a CancelKey, or an optional one
// that is empty on failure), for tests of the retry.
template <typename Draw>
std::optional<CancelKey> new_cancel_key(CancelRegistry& registry, Draw&& draw) {
    for (;;) {
        const std::optional<CancelKey> key = draw();
        if (!key) {
            return std::nullopt;
        }
        if (registry.reserve(*key)) {
            return key;
        }
    }
}

// The entry must exist (the session's own reservation); false when it does not.
bool attach_cancel_sender(CancelRegistry& registry, const CancelKey& key, CancelSender sender);
CancelLookup find_cancel_sender(const CancelRegistry& registry, const CancelKey& key);
// Removes the entry and its sender; an absent key is ignored.
void release_cancel_key(CancelRegistry& registry, const CancelKey& key);

// Owns a session's drawn key: draws and reserves it, and removes it from the
// registry when destroyed, whichever way the session ends (an aborted task
// included). Move-only.
class CancelKeyGuard {
public:
    // Nothing when no key could be drawn.
    static std::optional<CancelKeyGuard> draw(std::shared_ptr<CancelRegistry> registry);
    CancelKeyGuard(CancelKeyGuard&& other) noexcept : registry_(std::move(other.registry_)), key_(other.key_) {}
    CancelKeyGuard& operator=(CancelKeyGuard&&) = delete;
    CancelKeyGuard(const CancelKeyGuard&) = delete;
    CancelKeyGuard& operator=(const CancelKeyGuard&) = delete;
    ~CancelKeyGuard() { release(); }

    const CancelKey& key() const noexcept { return key_; }
    // Removes the entry now; later calls do nothing.
    void release() noexcept;

private:
    CancelKeyGuard(std::shared_ptr<CancelRegistry> registry, const CancelKey& key)
        : registry_(std::move(registry)), key_(key) {}

    std::shared_ptr<CancelRegistry> registry_;
    CancelKey key_;
};

}  // namespace tyrn::handshake
