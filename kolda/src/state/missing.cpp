// Missing members and the leader's auto-remove candidate.
#include "kolda/state/missing.hpp"

#include <algorithm>
#include <unordered_map>

#include "logging/logger.hpp"

namespace kolda::state {

// Tracks which members have gone silent and picks the one that enough members report as missing.
// update_missing stamps the senders of a delivery, stores their latest header and clears them from
// the missing sets, then adds those whose timeout has run out. The stored headers carry the
// senders' own missing lists, and these are the reports that auto_remove_candidate counts.
void update_missing(NodeState& state, ClockReading now, std::span<const ReceivedMessage> messages) {
    for_each_sender_run(messages, [&](std::span<const ReceivedMessage> run) {
        const NodeId sender = run.front().header.id;
        auto found = state.nodes.find(sender);
        if (found == state.nodes.end()) return;
        found->second.last_seen = now;
        // The header of the run's last message wins, so what an earlier one in the run said is
        // overwritten.
        found->second.node = run.back().header;
        state.missing.erase(sender);
        state.missing_voters.erase(sender);
    });
    for (const auto& [id, entry] : state.nodes) {
        // The node does not declare itself missing, however old its own last_seen is.
        if (id == state.own_id) continue;
        // Checked after the senders were stamped, so a member heard in this delivery is measured
        // from now and not from its earlier contact.
        if (!has_passed(entry.last_seen.plus(state.settings.node_timeout), now)) continue;
        TYRN_LOG_WARN("kolda::state::cluster", "update_missing. timeout elapsed for @{}", id.value);
        state.missing.insert(id);
        // A silent listener goes into missing alone; missing_voters feeds the leader's limit in
        // grant_pre_vote, where listeners have no weight.
        if (!entry.listener) state.missing_voters.insert(id);
    }
}

std::optional<NodeId> auto_remove_candidate(const NodeState& state) {
    if (!state.settings.autoremove_enabled) return std::nullopt;
    const std::uint64_t n = state.nodes.size();
    // The cluster must be larger than the minimum: with a minimum of 3, three nodes give no
    // candidate and four do. A minimum of 0 is treated as 1.
    if (n <= std::max<std::uint64_t>(state.settings.autoremove_minimum, 1)) return std::nullopt;
    std::unordered_map<NodeId, std::uint64_t> counts;
    for (const auto& [reporter, entry] : state.nodes) {
        // Joining both lists in a copied set makes a reporter count once per id, even if it names
        // the id in both.
        NodeSet listed = entry.node.missing;
        for (NodeId id : entry.node.missing_velk) listed.insert(id);
        for (NodeId id : listed) {
            // Reports about ids that are no longer members are passed over.
            if (state.nodes.contains(id)) ++counts[id];
        }
    }
    // Half the members, rounded down, is enough: 2 reports among 5 nodes, 2 among 4.
    const std::uint64_t threshold = n < 2 ? 1 : n / 2;
    std::optional<NodeId> best;
    std::uint64_t best_count = 0;
    for (const auto& [id, count] : counts) {
        if (count < threshold) continue;
        // On equal counts the higher id wins, so the result does not hang on the iteration order
        // of the unordered map: ids 4 and 7 with two reports apiece give 7.
        if (!best || count > best_count || (count == best_count && id > *best)) {
            best = id;
            best_count = count;
        }
    }
    return best;
}

}  // namespace kolda::state
