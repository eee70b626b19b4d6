#pragma once
// One node driven pass by pass on a manual clock: what a test injects goes
// straight into the delivery pass, and what the node sends is read back
// from the bus through the real decoder.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolda/cluster/node.hpp"
#include "kolda_test/memory_bus.hpp"

namespace kolda_test {

// A header of `sender` following `leader` with the given indexes.
Node header(std::uint64_t sender, std::uint64_t leader, std::uint64_t ci = 0, std::uint64_t ai = 0);

// The join record of listener 9 (10.0.1.9): voters 1 and 2 (leader 1),
// term 3, entries 1 to 3 of term 3, all applied.
NewNode listener_join();

class ScriptedNode {
public:
    // `slots`: the send batch's datagram slots.
    explicit ScriptedNode(const NewNode& joined, std::size_t slots = 256);

    // One delivery pass at `ms`; the texts of the messages it sent.
    std::vector<std::string> pass(std::int64_t ms, std::vector<ReceivedMessage> messages,
                                  std::vector<ReceivedSys> sys = {});
    // The system messages the last pass sent.
    const std::vector<SysMessage>& sent_sys() const { return sent_sys_; }
    void command(NodeCommand command);
    // The events since the last call.
    std::vector<NodeEvent> take_events();

    ClusterNode& node() { return *node_; }
    PendingQueue& pending() { return pending_; }

private:
    std::shared_ptr<MemoryBus> bus_ = MemoryBus::make();
    std::unique_ptr<BusEndpoint> observer_;
    BusEndpoint* endpoint_ = nullptr;
    std::optional<EventReceiver> events_;
    std::optional<ClusterNode> node_;
    PendingQueue pending_;
    std::vector<SysMessage> sent_sys_;
};

}  // namespace kolda_test
