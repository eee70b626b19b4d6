#pragma once
// Where requesters find the lane of their (user, database) pair: the pool
// actor publishes a directory of its records' primary servers on the board
// whenever records or primaries change (start, settings updates,
// switch-overs, replica changes); each PoolHandle keeps the directory it
// last read and reads the board again when its version moved.
//
//   board->publish(std::make_shared<const LaneDirectory>(std::move(entries)));   // the actor
//   if (board->version() != seen) { directory = board->current(); ... }          // a handle
//
// A stale directory is harmless: a record the actor dropped or rebuilt has
// its lane closed, and the requester goes to the actor instead.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool::pool {

struct LaneEntry {
    server::SharedText user;
    server::SharedText database;
    server::SharedState primary;  // its lane says whether requesters may use it
};

struct LaneDirectory {
    std::vector<LaneEntry> entries;

    // The entry of the pair, or null.
    const LaneEntry* find(const std::string& user, const std::string& database) const noexcept;
};

class LaneBoard {
public:
    LaneBoard() : current_(std::make_shared<const LaneDirectory>()) {}

    void publish(std::shared_ptr<const LaneDirectory> directory);

    // Moves with every publication.
    std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
    // The directory and the version it was published under.
    std::pair<std::shared_ptr<const LaneDirectory>, std::uint64_t> current() const;

private:
    std::atomic<std::uint64_t> version_{0};
    mutable std::mutex lock_;
    std::shared_ptr<const LaneDirectory> current_;
};

}  // namespace servers_pool::pool
