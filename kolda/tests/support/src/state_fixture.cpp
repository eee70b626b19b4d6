// Test helpers for the consensus state.
#include "kolda_test/state_fixture.hpp"

namespace kolda_test {

// Builds clock readings, node states, logs and messages for tests, plus a batch that stores
// messages unencoded. A reading splits milliseconds into seconds from 1000 and a remainder in
// nanoseconds: 2500 gives second 1002 and 500'000'000. `millis` must not be negative, since the
// remainder is cast to unsigned. `make_state` uses reading 0 both for the state and for when each
// member was last seen.
ClockReading at_ms(std::int64_t millis) {
    return ClockReading{1000 + millis / 1000, static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
}

NodeState make_state(std::uint64_t own, std::initializer_list<std::uint64_t> voters,
                     std::initializer_list<std::uint64_t> listeners, config::Config settings) {
    NodeState state = node_state_new(settings, NodeId{own}, at_ms(0), Term{}, LogIndex{}, LogBuffer{});
    auto add = [&](std::uint64_t member, bool listener) {
        NodeEntry& entry = state.nodes[NodeId{member}];
        entry.node.id = NodeId{member};
        entry.last_seen = at_ms(0);
        entry.listener = listener;
        // The state's own flag is set only if `own` is listed. Listeners are added last, so an id
        // in both lists ends as a listener.
        if (member == own) state.listener = listener;
    };
    for (std::uint64_t member : voters) add(member, false);
    for (std::uint64_t member : listeners) add(member, true);
    return state;
}

std::vector<Log> make_logs(std::uint64_t first, std::uint64_t last, std::uint32_t term) {
    std::vector<Log> logs;
    for (std::uint64_t i = first; i <= last; ++i) {
        // For `make_logs(1, 3, 3)` the third field is 0, 3, 3 and the removed nodes are 101, 102,
        // 103. A `last` below `first` gives no entries.
        logs.push_back(
            Log{LogIndex{i}, Term{term}, Term{i == first ? 0 : term}, ClusterLog::RemoveNode{NodeId{i + 100}}});
    }
    return logs;
}

ReceivedMessage from(std::uint64_t sender, Rpc rpc, std::uint64_t leader) {
    Node header;
    header.id = NodeId{sender};
    header.leader = NodeId{leader};
    return ReceivedMessage{header, std::move(rpc)};
}

errors::Result<void, kolda::udp::UdpSenderError> RecordingBatch::push_rpc(const Rpc& rpc) {
    // Both lists share the capacity: with 2, one RPC and one system message fill it, and the next
    // push of either kind fails and stores nothing.
    if (rpcs.size() + sys.size() >= capacity_)
        return std::unexpected(kolda::udp::UdpSenderError(kolda::udp::udp_sender_error_variants::BufferIsFull{}));
    rpcs.push_back(rpc);
    return {};
}

errors::Result<void, kolda::udp::UdpSenderError> RecordingBatch::push_sys(const SysMessage& message) {
    if (rpcs.size() + sys.size() >= capacity_)
        return std::unexpected(kolda::udp::UdpSenderError(kolda::udp::udp_sender_error_variants::BufferIsFull{}));
    sys.push_back(message);
    return {};
}

}  // namespace kolda_test
