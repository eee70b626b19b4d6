#pragma once
// The tap on a node's traffic: every peer message it receives and sends
// from its outgoing queue, in a ring of fixed capacity. The node never
// waits on it: when full, a new record replaces the oldest.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"

namespace kolda::cluster {

struct TrafficRecord {
    enum class Direction : std::uint8_t { Sent = 0, Received = 1 };
    Direction direction = Direction::Received;
    state::Node header;  // the sender's; ours for a sent message
    state::Rpc rpc;
};

inline constexpr std::size_t traffic_capacity = 128;

// Shared by the node (the writer) and the handle's reader.
class TrafficRing {
public:
    explicit TrafficRing(std::size_t capacity = traffic_capacity) : capacity_(capacity) {}
    void push(TrafficRecord record);
    // The oldest record kept, if any.
    std::optional<TrafficRecord> try_take();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<TrafficRecord> records_;
    std::size_t capacity_;
};

// The node's end: records go nowhere once every reader is gone.
class TrafficSender {
public:
    TrafficSender() = default;
    explicit TrafficSender(std::weak_ptr<TrafficRing> ring) : ring_(std::move(ring)) {}
    void push(TrafficRecord record) const {
        if (auto ring = ring_.lock()) ring->push(std::move(record));
    }

private:
    std::weak_ptr<TrafficRing> ring_;
};

}  // namespace kolda::cluster
