#pragma once
// The consensus settings: the cluster's timing and replication settings,
// received in the join answer, the cluster information and replicated
// UpdateConfiguration entries, never read from the pooler's own file.
// Durations travel as texts in both encodings (`duration_text`).

#include <cstdint>
#include <string>

#include "config_reader/duration.hpp"

namespace kolda::state::config {

using Duration = config_reader::Duration;

// Eleven fields in declared order; JSON keys in the comments.
struct Config {
    Duration node_timeout = Duration::from_secs(3);                // node-timeout
    Duration pre_voting_timeout = Duration::from_secs(4);          // pre-voting-timeout
    Duration leader_voting_timeout = Duration::from_secs(30);      // leader-voting-timeout
    Duration heartbeat_interval = Duration::from_secs(1);          // heartbeat-interval
    std::uint64_t replication_factor = 0;                          // replication-factor
    bool quorum_replication = false;                               // quorum-replication
    Duration replication_retry_interval = Duration::from_secs(2);  // replication-retry-interval
    bool autoremove_enabled = false;                               // autoremove-enabled
    std::uint64_t autoremove_minimum = 5;                          // autoremove-minimum
    Duration remove_interval = Duration::from_secs(30);            // remove-interval
    Duration set_leader_timeout = Duration::from_secs(30);         // set-leader-timeout

    friend bool operator==(const Config&, const Config&) = default;
};

// The JSON keys in declared order.
inline constexpr std::string_view config_keys[] = {
    "node-timeout",       "pre-voting-timeout", "leader-voting-timeout",      "heartbeat-interval",
    "replication-factor", "quorum-replication", "replication-retry-interval", "autoremove-enabled",
    "autoremove-minimum", "remove-interval",    "set-leader-timeout",
};

// The duration as the consensus encodings write it: groups of a number and
// a unit, largest first, blank-separated, zero groups left out: "1year",
// "2months", "3days", then h, m, s, ms, us, ns ("1m 30s", "1s 500ms");
// zero is "0s".
std::string duration_text(Duration duration);

}  // namespace kolda::state::config
