// Applying the cluster log and the state operations it uses.
#include "kolda/state/apply.hpp"

#include <algorithm>

#include "kolda/state/election.hpp"
#include "kolda/state/log_buffer.hpp"
#include "kolda/state/texts.hpp"
#include "logging/logger.hpp"

namespace kolda::state {

namespace {
constexpr const char* target = "kolda::cluster::internal";

using Fault = std::optional<std::string>;

// An empty Fault means the entry was applied, while a text makes apply_logs stop the node. Adding
// cannot fail: a node already in the state keeps its indexes and becomes a listener again, while
// its address in the map is replaced.
Fault apply_add(ApplyTarget& node, ClockReading now, LogIndex g, const ClusterLog::AddNode& add) {
    add_node(node.state, now, add.id, g);
    if (add.id == node.state.own_id) node.state.listener = true;
    NodeAddress address{add.id, add.ip, add.role, std::nullopt, std::nullopt, Node{add.id, g, g, g, NodeId{}, {}, {}}};
    // The map takes a copy first, because the address is moved into the event below.
    node.map[add.id] = address;
    TYRN_LOG_INFO(target, "log#{} applied: {}@{} added to cluster", g.value, role_text(add.role), add.id.value);
    node.events.push_back(cluster::NodeEvent::NodeAdded{std::move(address)});
    return std::nullopt;
}

// Both checks come before any change, so a fault leaves the state as it was. A node that is in the
// state but not in the map still stops being a listener, but no VelkNodeReady event is sent for
// it.
Fault apply_velk_ready(ApplyTarget& node, LogIndex g, const ClusterLog::VelkReady& ready) {
    auto entry = node.state.nodes.find(ready.id);
    if (entry == node.state.nodes.end()) return "error while velk-ready, state::add_node";
    if (auto found = node.map.find(ready.id); found != node.map.end() && found->second.role != NodeRole::VELK) {
        return "error while velk-ready";
    }
    // Once the flag is cleared, set_cluster_leader accepts this node as leader; it refuses
    // listeners.
    entry->second.listener = false;
    const bool own = ready.id == node.state.own_id;
    if (own) node.state.listener = false;
    if (auto found = node.map.find(ready.id); found != node.map.end()) {
        // The ports are set before the event is built from the same map entry, so the event
        // carries them.
        found->second.db_port = ready.db_port;
        found->second.api_port = ready.api_port;
        node.events.push_back(cluster::NodeEvent::VelkNodeReady{found->second});
    }
    TYRN_LOG_INFO(target, "log#{} applied: velk@{} is ready", g.value, ready.id.value);
    if (own) node.events.push_back(cluster::NodeEvent::OwnNodeReady{});
    return std::nullopt;
}

Fault apply_velk_down(ApplyTarget& node, ClockReading now, LogIndex g, const ClusterLog::VelkDown& down) {
    if (auto found = node.map.find(down.id); found != node.map.end() && found->second.role != NodeRole::VELK) {
        return "error while velk-down";
    }
    // This undoes apply_velk_ready by making the node a listener again. Unlike there, a node
    // missing from the state is no fault: add_node creates it with its indexes at this entry.
    add_node(node.state, now, down.id, g);
    if (down.id == node.state.own_id) node.state.listener = true;
    if (auto found = node.map.find(down.id); found != node.map.end()) {
        found->second.db_port.reset();
        found->second.api_port.reset();
        node.events.push_back(cluster::NodeEvent::VelkNodeDown{found->second});
    }
    TYRN_LOG_INFO(target, "log#{} applied: velk@{} is down", g.value, down.id.value);
    return std::nullopt;
}

void apply_remove(ApplyTarget& node, LogIndex g, const ClusterLog::RemoveNode& remove) {
    // A removed member never speaks again, so nothing else would clear it from the missing sets.
    node.state.missing.erase(remove.id);
    node.state.missing_voters.erase(remove.id);
    if (remove.id == node.state.own_id) {
        TYRN_LOG_WARN(target, "log#{} applied: our node removed from cluster", g.value);
        // Our own node stays in the state and the map, as apply_logs still writes to its own entry
        // after the loop. The flag ends the loop after this entry, which still counts as applied.
        node.stopped = true;
        if (auto found = node.map.find(remove.id); found != node.map.end()) {
            node.events.push_back(cluster::NodeEvent::NodeRemoved{found->second});
        }
        node.events.push_back(cluster::NodeEvent::Stopped{});
        return;
    }
    node.state.nodes.erase(remove.id);
    auto found = node.map.find(remove.id);
    if (found == node.map.end()) {
        TYRN_LOG_WARN(target, "log#{} applied: removing node@{} is not found", g.value, remove.id.value);
        return;
    }
    // The address is moved out before the erase, which invalidates the iterator, because the log
    // line and the event still need it.
    NodeAddress removed = std::move(found->second);
    node.map.erase(found);
    TYRN_LOG_INFO(target, "log#{} applied: {} removed from cluster", g.value, node_address_text(removed));
    node.events.push_back(cluster::NodeEvent::NodeRemoved{std::move(removed)});
}

Fault apply_set_leader(ApplyTarget& node, ClockReading now, LogIndex g, const ClusterLog::SetLeader& set) {
    NodeState& state = node.state;
    // A leader does not step down here. If a change is under way, it only sets a deadline and
    // waits for the takeover; if none is, the entry has no effect.
    if (is_leader(state)) {
        if (node.change_leader.phase == ChangeLeader::Phase::Idle) {
            TYRN_LOG_INFO(target, "log#{} applied: change-leader@{}, but do nothing", g.value, set.id.value);
            return std::nullopt;
        }
        node.change_leader.deadline = now.plus(state.settings.set_leader_timeout);
        node.change_leader.phase = ChangeLeader::Phase::WaitingForTakeover;
        TYRN_LOG_INFO(target, "log#{} applied: change-leader@{}, now#{} set deadline#{}", g.value, set.id.value,
                      display_clock_reading(now), display_clock_reading(node.change_leader.deadline));
        return std::nullopt;
    }
    // An entry from an older term is skipped without a fault. With the state at term 5, an entry
    // of term 4 is ignored and one of term 5 is applied.
    if (set.term < state.term) {
        TYRN_LOG_INFO(target, "log#{} applied: ignore change-leader@{}, old term#{} in log", g.value, set.id.value,
                      set.term.value);
        return std::nullopt;
    }
    // The term and the event follow only if the leader was accepted, so an unknown node or a
    // listener leaves the term unchanged and stops the node.
    if (!set_cluster_leader(state, now, set.id)) return "error while changing leader";
    state.term = set.term;
    node.events.push_back(cluster::NodeEvent::LeaderChanged{set.id, set.term});
    TYRN_LOG_INFO(target, "log#{} applied: leader@{} manualy changed", g.value, set.id.value);
    if (set.id == state.own_id) TYRN_LOG_INFO(target, "our node is new leader!");
    return std::nullopt;
}

Fault apply_entry(ApplyTarget& node, ClockReading now, LogIndex g, const ClusterLog& entry) {
    // The visit compiles only if each alternative of the log entry has a handler, so a new kind of
    // entry must be added here too.
    return std::visit(errors::Overloaded{
                          [&](const ClusterLog::AddNode& add) { return apply_add(node, now, g, add); },
                          [&](const ClusterLog::VelkReady& ready) { return apply_velk_ready(node, g, ready); },
                          [&](const ClusterLog::VelkDown& down) { return apply_velk_down(node, now, g, down); },
                          [&](const ClusterLog::RemoveNode& remove) -> Fault {
                              apply_remove(node, g, remove);
                              return std::nullopt;
                          },
                          [&](const ClusterLog::UpdateConfiguration& update) -> Fault {
                              // The settings are replaced as a whole, and entries later in the
                              // same pass already see them, such as the timeout read by
                              // apply_set_leader.
                              node.state.settings = update.config;
                              TYRN_LOG_INFO(target, "log#{} applied: cluster configuration updated", g.value);
                              return std::nullopt;
                          },
                          [&](const ClusterLog::SetLeader& set) { return apply_set_leader(node, now, g, set); },
                          [&](const ClusterLog::LeaderReady& ready) -> Fault {
                              node.events.push_back(cluster::NodeEvent::LeaderIsReady{ready.id});
                              TYRN_LOG_INFO(target, "log#{} applied: leader is ready", g.value);
                              return std::nullopt;
                          },
                      },
                      entry.variant());
}

// How far the log may be applied in this pass.
LogIndex target_index(const NodeState& state, const ReplicationProgress& progress) {
    // The leader goes as far as its replicated index. Others stay behind both the leader's applied
    // index and their own commit index: with 7 and 5 the result is 5. Without a known leader the
    // index keeps its default.
    const NodeId leader = current_leader(state);
    LogIndex index;
    if (leader == state.own_id) {
        index = progress.replicated;
    } else if (auto found = state.nodes.find(leader); leader != NodeId{} && found != state.nodes.end()) {
        index = std::min(found->second.node.applied_index, state.commit_index);
    }
    // Never past the newest entry held (entries after a replaced one are gone).
    return std::min(index, state.log.newest_index().value_or(state.applied_index));
}

}  // namespace

ApplyOutcome apply_logs(ApplyTarget node, ClockReading now) {
    NodeState& state = node.state;
    const ReplicationProgress progress = replication_progress(state);
    LogIndex target_to = target_index(state, progress);

    ApplyOutcome outcome;
    // Starting from the largest value lets the loop find the lowest applied index among the nodes.
    // With 9, 4 and 7 it is 4, and compaction is told of it.
    outcome.low = LogIndex{std::numeric_limits<std::uint64_t>::max()};
    for (const auto& [id, entry] : state.nodes) outcome.low = std::min(outcome.low, entry.node.applied_index);
    log_compact(state.log, outcome.low, progress.next_replicate);
    // This must follow the compaction, which can move the minimum index that our own entry
    // repeats.
    state.own_entry().node.minimum_index = state.log.minimum_index;
    TYRN_LOG_DEBUG("kolda::state::node", "compact logs. replicate index: {}, minimum log index: {}",
                   progress.next_replicate.value, state.log.minimum_index.value);

    // While a leader change is pending, its log entry is held back until the chosen node has
    // committed it. With the entry at 20 and that node at 18, this pass stops at 19. The
    // subtraction cannot wrap, since an index above another unsigned one is at least 1.
    if (node.change_leader.phase != ChangeLeader::Phase::Idle) {
        auto found = state.nodes.find(node.change_leader.target);
        if (found == state.nodes.end()) {
            outcome.fault = "no entry found for key";
        } else if (found->second.node.commit_index < node.change_leader.index) {
            target_to = std::min(target_to, LogIndex{node.change_leader.index.value - 1});
        }
    }

    std::uint64_t applied = 0;
    // `state.applied_index` stays put during the loop and `applied` counts the progress. A fault
    // found above keeps the loop from starting, and a fault or a removal of our own node ends it.
    for (LogIndex g{state.applied_index.value + 1}; !outcome.fault && !node.stopped && g <= target_to; ++g.value) {
        const BufferedLog* held = log_get(state.log, g);
        // A gap in the log is a fault, because skipping an entry would leave this node's state
        // different from that of the others.
        if (held == nullptr) {
            outcome.fault = "it's a bug!";
            break;
        }
        // The entry is copied, so the handlers do not depend on the log's storage while they
        // change the state.
        const ClusterLog entry = held->entry;
        outcome.fault = apply_entry(node, now, g, entry);
        if (!outcome.fault) ++applied;
    }
    // This also runs after a fault, so the entries before it are recorded. If 11 and 12 succeed
    // and 13 fails from an applied index of 10, the index becomes 12.
    if (applied > 0) {
        state.applied_index.value += applied;
        state.own_entry().node.applied_index = state.applied_index;
        TYRN_LOG_INFO("kolda::state::node", "applied {} logs. applied index = {}", applied, state.applied_index.value);
    }
    if (outcome.fault) {
        TYRN_LOG_ERROR(target, "{}: stopping the node", *outcome.fault);
        // The check prevents a second Stopped event when the node has already been stopped.
        if (!node.stopped) {
            node.stopped = true;
            node.events.push_back(cluster::NodeEvent::Stopped{});
        }
    }
    return outcome;
}

// Calling this again for a known node is harmless to its progress: only the listener flag is set.
// A new node starts as a listener with all three indexes at `index`.
void add_node(NodeState& state, ClockReading now, NodeId id, LogIndex index) {
    if (auto found = state.nodes.find(id); found != state.nodes.end()) {
        found->second.listener = true;
        return;
    }
    state.nodes.emplace(id, NodeEntry{Node{id, index, index, index, NodeId{}, {}, {}}, now, true});
}

errors::Result<void, StateError> set_cluster_leader(NodeState& state, ClockReading now, NodeId leader) {
    // An empty id stands for no leader and skips the checks. Any other must be a known node that
    // is not a listener, and a failed check returns before anything has changed.
    if (leader != NodeId{}) {
        auto found = state.nodes.find(leader);
        if (found == state.nodes.end())
            return std::unexpected(StateError(state_error_variants::NodeNotInCluster{leader}));
        if (found->second.listener) return std::unexpected(StateError(state_error_variants::ListenerNode{leader}));
    }
    set_leader(state.leader_status, now, leader, true);
    // The leader is kept in two places, the leader status and our own node entry, and they must
    // change together.
    state.own_entry().node.leader = leader;
    return {};
}

}  // namespace kolda::state
