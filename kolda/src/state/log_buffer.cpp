// The replicated log buffer, its replication step and its compaction.
#include "kolda/state/log_buffer.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "kolda/state/node_state.hpp"
#include "kolda/state/send_batch.hpp"
#include "kolda/state/texts.hpp"
#include "logging/logger.hpp"

namespace kolda::state {

namespace {
constexpr const char* target = "kolda::state::log_buffer";

// Reports only; log_get and log_buffer_replicate each decide how to stop afterwards.
void log_below_minimum(const LogBuffer& buffer, LogIndex index) {
    TYRN_LOG_ERROR(target, "trying to get log#{}, minimum log in bufffer is #{}. replicate log index = {}", index.value,
                   buffer.minimum_index.value, buffer.replicate_index.value);
}
}  // namespace

// An empty buffer has no newest index, even when minimum_index is already set after compaction.
std::optional<LogIndex> LogBuffer::newest_index() const {
    if (entries.empty()) return std::nullopt;
    return entries.back().index;
}

// Expects logs with consecutive indexes, as lookups turn an index into a position by subtracting
// minimum_index. No entry has a send time yet, so the first replication sends them without
// waiting.
LogBuffer log_buffer_new(const std::vector<Log>& logs) {
    LogBuffer buffer;
    for (const Log& log : logs) {
        buffer.entries.push_back(BufferedLog{std::nullopt, log.payload, log.index, log.term, log.prev_log_term});
    }
    if (!buffer.entries.empty()) {
        buffer.minimum_index = buffer.entries.front().index;
        buffer.replicate_index = buffer.minimum_index;
    }
    return buffer;
}

// Accepts just the next index, which keeps the entries free of gaps. If compaction emptied a
// buffer holding 5 to 7, minimum_index is 8 and 8 is expected; a new buffer expects 1.
bool append_entry(LogBuffer& buffer, ClusterLog entry, LogIndex index, Term term) {
    const std::uint64_t expected = buffer.entries.empty() ? std::max<std::uint64_t>(buffer.minimum_index.value, 1)
                                                          : buffer.entries.back().index.value + 1;
    if (index.value != expected) {
        TYRN_LOG_ERROR(target, "log#{} does not follow the newest log, expected log#{}: not stored", index.value,
                       expected);
        return false;
    }
    const Term previous_term = buffer.entries.empty() ? Term{} : buffer.entries.back().term;
    buffer.entries.push_back(BufferedLog{std::nullopt, std::move(entry), index, term, previous_term});
    // The first log of a new buffer sets both indexes; later appends leave them alone.
    if (buffer.minimum_index.value == 0) {
        buffer.minimum_index = index;
        buffer.replicate_index = index;
    }
    return true;
}

StoreOutcome store_received(LogBuffer& buffer, LogIndex index, Term term, Term previous_term, ClusterLog entry) {
    if (index < buffer.minimum_index) {
        TYRN_LOG_INFO(target, "received log#{}, less than min log index#{}", index.value, buffer.minimum_index.value);
        return StoreOutcome::Older;
    }
    // Cannot wrap, since lower indexes have returned above. With minimum 10, log 12 is at position
    // 2.
    const std::uint64_t position = index.value - buffer.minimum_index.value;
    if (!buffer.entries.empty() && position < buffer.entries.size()) {
        BufferedLog& held = buffer.entries[position];
        if (held.term == term) return StoreOutcome::AlreadyHeld;
        held = BufferedLog{std::nullopt, std::move(entry), index, term, previous_term};
        // The entries after a replaced log followed a different history, so they go as well and
        // must be received again.
        buffer.entries.erase(buffer.entries.begin() + static_cast<std::ptrdiff_t>(position) + 1, buffer.entries.end());
        return StoreOutcome::Replaced;
    }
    append_entry(buffer, std::move(entry), index, term);
    return StoreOutcome::Stored;
}

// Returns null on both sides of the buffer, but logs an error only below the minimum; an index
// past the end just has not arrived. The pointer is valid until the entries change.
const BufferedLog* log_get(const LogBuffer& buffer, LogIndex index) {
    if (index < buffer.minimum_index) {
        log_below_minimum(buffer, index);
        return nullptr;
    }
    const std::uint64_t position = index.value - buffer.minimum_index.value;
    if (position >= buffer.entries.size()) return nullptr;
    return &buffer.entries[position];
}

// Places the entries from replicate_index onward in the batch and returns whether there were any.
// Entries sent less than retry_interval ago are skipped, so frequent calls do not flood the
// network.
bool log_buffer_replicate(LogBuffer& buffer, ClockReading now, Term term, config::Duration retry_interval,
                          SendBatch& batch) {
    if (buffer.replicate_index < buffer.minimum_index) {
        log_below_minimum(buffer, buffer.replicate_index);
        return false;
    }
    bool placed = false;
    // A replicate_index past the newest entry starts at or beyond the size, so nothing is sent.
    for (std::size_t position = buffer.replicate_index.value - buffer.minimum_index.value;
         position < buffer.entries.size(); ++position) {
        BufferedLog& held = buffer.entries[position];
        if (held.last_sent && now < held.last_sent->plus(retry_interval)) continue;
        held.last_sent = now;
        // The message names the preceding log, not the entry's own index: log 5 goes out with
        // index 4 and the term of log 4.
        const Rpc rpc = Rpc::AppendEntry{
            term, AppendEntry{LogIndex{held.index.value - 1}, held.previous_term, held.term, held.entry}};
        TYRN_LOG_INFO(target, "sending rpc {}", rpc_text(rpc));
        send_rpc(batch, rpc);
        placed = true;
    }
    return placed;
}

// Finds the highest index that enough voters have reached. With commit indexes 9, 7 and 5 and a
// quorum of 2, the descending sum is 1 at 9 and 2 at 7, so replicated is 7 and next_replicate is
// 6.
ReplicationProgress replication_progress(const NodeState& state) {
    std::map<std::uint64_t, std::uint64_t, std::greater<>> per_index;
    std::uint64_t voter_count = 0;
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, entry] : state.nodes) {
        // Listeners count towards the lowest index, because they need the logs too, but not
        // towards the quorum.
        lowest = std::min(lowest, entry.node.commit_index.value);
        if (entry.listener) continue;
        ++voter_count;
        ++per_index[entry.node.commit_index.value];
    }
    // The factor is capped at the number of voters; a larger one could not be reached.
    const std::uint64_t required = state.settings.quorum_replication
                                       ? voter_count / 2 + 1
                                       : std::min<std::uint64_t>(state.settings.replication_factor, voter_count);
    ReplicationProgress progress;
    progress.next_replicate = LogIndex{state.nodes.empty() ? 1 : lowest + 1};
    std::uint64_t sum = 0;
    for (const auto& [index, count] : per_index) {
        sum += count;
        if (sum >= required) {
            progress.replicated = LogIndex{index};
            break;
        }
    }
    return progress;
}

// Keeps the log just before low: with minimum 5 and low 9, logs 5 to 7 are dropped and 8 becomes
// the minimum.
std::size_t log_compact(LogBuffer& buffer, LogIndex low, LogIndex next_replicate) {
    std::size_t dropped = 0;
    // Also keeps the unsigned subtraction below from wrapping.
    if (low.value > buffer.minimum_index.value + 1) {
        dropped = std::min<std::size_t>(low.value - buffer.minimum_index.value - 1, buffer.entries.size());
        buffer.entries.erase(buffer.entries.begin(), buffer.entries.begin() + static_cast<std::ptrdiff_t>(dropped));
        // Moves by the number dropped, so positions still match indexes even when the buffer runs
        // empty.
        buffer.minimum_index.value += dropped;
    }
    // Set afresh, so it can move back when a node lags. It stays at or above the minimum, as
    // log_buffer_replicate refuses lower values.
    buffer.replicate_index = std::max(buffer.minimum_index, next_replicate);
    return dropped;
}

// The reverse of log_buffer_new, except that send times are not kept.
std::vector<Log> buffered_logs(const LogBuffer& buffer) {
    std::vector<Log> logs;
    logs.reserve(buffer.entries.size());
    for (const BufferedLog& held : buffer.entries) {
        logs.push_back(Log{held.index, held.term, held.previous_term, held.entry});
    }
    return logs;
}

}  // namespace kolda::state
