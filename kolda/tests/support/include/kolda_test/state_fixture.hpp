#pragma once
// Test helpers for the consensus state: readings on a manual clock, node
// states with given members, received messages and a send batch that keeps
// what is placed in it.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kolda/state/node_state.hpp"
#include "kolda/state/send_batch.hpp"

namespace kolda_test {

using namespace kolda::state;

// A reading `millis` milliseconds after second 1000 of the epoch.
ClockReading at_ms(std::int64_t millis);

inline NodeId id(std::uint64_t value) { return NodeId{value}; }
inline Term term(std::uint32_t value) { return Term{value}; }
inline LogIndex index(std::uint64_t value) { return LogIndex{value}; }

// A state of node `own` at time 0 with the given voters and listeners
// (own included when listed) and no log.
NodeState make_state(std::uint64_t own, std::initializer_list<std::uint64_t> voters,
                     std::initializer_list<std::uint64_t> listeners = {}, config::Config settings = {});

// A log of `RemoveNode` entries `first`..`last`, all of term `term`.
std::vector<Log> make_logs(std::uint64_t first, std::uint64_t last, std::uint32_t term);

// A message from `sender` whose header names `leader`.
ReceivedMessage from(std::uint64_t sender, Rpc rpc, std::uint64_t leader = 0);

// Keeps every message placed, up to `capacity` slots.
class RecordingBatch : public SendBatch {
public:
    explicit RecordingBatch(std::size_t capacity = 1024) : capacity_(capacity) {}
    errors::Result<void, kolda::udp::UdpSenderError> push_rpc(const Rpc& rpc) override;
    errors::Result<void, kolda::udp::UdpSenderError> push_sys(const SysMessage& message) override;

    std::vector<Rpc> rpcs;
    std::vector<SysMessage> sys;

private:
    std::size_t capacity_;
};

}  // namespace kolda_test
