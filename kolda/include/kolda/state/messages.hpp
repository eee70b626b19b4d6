#pragma once
// Handling the peer messages of one delivery: the member table, the
// election step, answers to pre-votes and heartbeats, storing the entries
// the leader sends; and the leader's append of a new log entry.

#include <span>

#include "errors/error.hpp"
#include "kolda/state/election.hpp"
#include "kolda/state/node_state.hpp"

namespace kolda::state {

void node_handle_message(NodeState& state, ClockReading now, std::span<const ReceivedMessage> messages,
                         OutgoingQueue& outgoing, NoticeList& notices);

struct AppendedLog {
    LogIndex index;
    Term term;
};
// Appends an entry after our commit index; NotLeader when we do not lead.
errors::Result<AppendedLog, StateError> append_new_log(NodeState& state, ClusterLog entry);

}  // namespace kolda::state
