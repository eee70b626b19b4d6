// Test-only voters, in memory or on real sockets.
#include "kolda_test/voter.hpp"

#include <memory>

#include "kolda/cluster/node_loop.hpp"
#include "kolda/cluster/start.hpp"
#include "runtime/mpsc.hpp"

namespace kolda_test {

// Fills in the id, the settings and the node map, and leaves the other fields of the join as they
// are by default.
kolda::state::NewNode voter_join(std::uint64_t id, std::map<kolda::state::NodeId, kolda::state::NodeAddress> members,
                                 kolda::state::config::Config settings) {
    kolda::state::NewNode joined;
    joined.node_id = kolda::state::NodeId{id};
    joined.config = std::move(settings);
    joined.map.nodes = std::move(members);
    return joined;
}

// The flag is held twice, in the node's state and in its own entry, so both are cleared to keep
// the two in agreement.
void make_voter(kolda::cluster::ClusterNode& node) {
    node.state.listener = false;
    node.state.own_entry().listener = false;
}

errors::Result<RunningVoter, kolda::state::NodeError> start_voter(const kolda::state::NewNode& joined,
                                                                  kolda::cluster::NodeConfig settings,
                                                                  const kolda::cluster::TransportFactory& transport) {
    using namespace kolda::cluster;
    auto [command_sender, command_receiver] = runtime::mpsc::unbounded<NodeCommand>();
    auto [event_sender, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
    auto clock = std::make_shared<SystemClock>();
    // The node is built with a reference to the clock, and the loop below then takes the shared
    // pointer, which keeps the clock alive while the task runs.
    auto built = cluster_node_new(joined, std::move(settings), std::move(event_sender), {}, transport, *clock);
    if (!built) return std::unexpected(std::move(built.error()));
    // This has to come before the spawn, which moves the node into the task and leaves nothing
    // here to change.
    make_voter(built->node);
    auto task = runtime::spawn(cluster_node_loop(std::move(built->node), std::move(command_receiver),
                                                 std::move(built->deliveries), std::move(clock)));
    return RunningVoter{std::move(command_sender), std::move(event_receiver), std::move(task)};
}

}  // namespace kolda_test
