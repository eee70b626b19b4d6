#pragma once
// The replicated cluster log a node holds: consecutive entries, oldest
// first, each with its index, term and when the leader last sent it; the
// leader's replication step and the arithmetic of how far the log is held
// by the voters.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kolda/state/clock.hpp"
#include "kolda/state/config.hpp"
#include "kolda/state/errors.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"

namespace kolda::state {

class SendBatch;
struct NodeState;

struct BufferedLog {
    // When the leader last sent it; none when never sent (always on a follower).
    std::optional<ClockReading> last_sent;
    ClusterLog entry;
    LogIndex index;
    Term term;
    Term previous_term;
};

struct LogBuffer {
    std::deque<BufferedLog> entries;
    // The oldest entry's index; 0 while the buffer never held one.
    LogIndex minimum_index;
    // Where the leader's replication step starts sending.
    LogIndex replicate_index;

    // The newest index held, or nothing.
    std::optional<LogIndex> newest_index() const;
};

LogBuffer log_buffer_new(const std::vector<Log>& logs);

// Pushes a new newest entry. Refused (false, with an error line, nothing
// stored) unless `index` directly follows the newest entry held (1 on a
// buffer that never held one).
bool append_entry(LogBuffer& buffer, ClusterLog entry, LogIndex index, Term term);

enum class StoreOutcome {
    Stored,       // appended as the newest entry
    AlreadyHeld,  // held with this term
    Replaced,     // held with another term: replaced, later entries dropped
    Older,        // below the minimum index
};
// Stores an entry the leader sent whose previous-entry check passed.
StoreOutcome store_received(LogBuffer& buffer, LogIndex index, Term term, Term previous_term, ClusterLog entry);

// The entry held at `index`, or null; below the minimum index also logs an error.
const BufferedLog* log_get(const LogBuffer& buffer, LogIndex index);

// Sends every due entry from the replicate index on; true when it placed
// (or tried to place) at least one message.
bool log_buffer_replicate(LogBuffer& buffer, ClockReading now, Term term, config::Duration retry_interval,
                          SendBatch& batch);

struct ReplicationProgress {
    LogIndex replicated;      // held by the required number of voters
    LogIndex next_replicate;  // the lowest commit index of all members, plus 1
    bool operator==(const ReplicationProgress&) const = default;
};
ReplicationProgress replication_progress(const NodeState& state);

// Drops the entries below `low` - 1 and moves the replicate index up to at
// least the minimum index; returns how many were dropped.
std::size_t log_compact(LogBuffer& buffer, LogIndex low, LogIndex next_replicate);

// Every entry, oldest first, as a `Log`.
std::vector<Log> buffered_logs(const LogBuffer& buffer);

}  // namespace kolda::state
