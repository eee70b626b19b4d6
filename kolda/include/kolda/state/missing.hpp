#pragma once
// Which members are missing: refreshing the member table from the headers
// of each delivery, marking the silent members, and the leader's choice of
// a member that most of the cluster misses.

#include <optional>
#include <span>

#include "kolda/state/node_state.hpp"

namespace kolda::state {

// Takes the last header of each run of one sender's messages into its entry
// and clears it from the missing sets, then marks every other member not
// heard from for `node-timeout` as missing.
void update_missing(NodeState& state, ClockReading now, std::span<const ReceivedMessage> messages);

// A member listed missing by at least half the members and by the most of
// them, when auto-remove is on and the cluster is above its minimum size.
std::optional<NodeId> auto_remove_candidate(const NodeState& state);

// Calls `run(first, last)` for each run of consecutive messages of one sender.
template <typename F>
void for_each_sender_run(std::span<const ReceivedMessage> messages, F&& run) {
    std::size_t first = 0;
    while (first < messages.size()) {
        std::size_t last = first + 1;
        while (last < messages.size() && messages[last].header.id == messages[first].header.id) ++last;
        run(messages.subspan(first, last - first));
        first = last;
    }
}

}  // namespace kolda::state
