// The directory of lanes the pool actor publishes for requesters.
#include "servers_pool/pool/lane_directory.hpp"

namespace servers_pool::pool {

// Linear search for an exact match of both names; null when there is none. The pointer refers into
// `entries`, so the caller must keep the directory alive while using it.
const LaneEntry* LaneDirectory::find(const std::string& user, const std::string& database) const noexcept {
    for (const auto& entry : entries) {
        if (*entry.user == user && *entry.database == database) {
            return &entry;
        }
    }
    return nullptr;
}

void LaneBoard::publish(std::shared_ptr<const LaneDirectory> directory) {
    std::lock_guard lock(lock_);
    current_ = std::move(directory);
    // Raised under the same lock as the swap, so `current` returns a matching directory and
    // version.
    version_.fetch_add(1, std::memory_order_release);
}

std::pair<std::shared_ptr<const LaneDirectory>, std::uint64_t> LaneBoard::current() const {
    std::lock_guard lock(lock_);
    // Relaxed is enough here because the lock already orders this read after the last publish.
    return {current_, version_.load(std::memory_order_relaxed)};
}

}  // namespace servers_pool::pool
