#pragma once
// Test-only voters: database nodes that vote and lead from their start, so
// that a listener has a cluster to follow. Outside the tests every node
// starts as a listener.
//
//   auto voter = testkit::require(start_voter(voter_join(101, members, settings), node_config, factory));
//   voter.commands.send(NodeCommand::GetClusterMap{std::move(reply)});

#include <cstdint>
#include <map>

#include "errors/error.hpp"
#include "kolda/cluster/node.hpp"
#include "kolda/cluster/node_config.hpp"
#include "kolda/cluster/transport.hpp"
#include "kolda/state/commands.hpp"
#include "runtime/task.hpp"

namespace kolda_test {

// The join record of voter `id` in a fresh cluster of `members`: no leader,
// no log entries.
kolda::state::NewNode voter_join(std::uint64_t id, std::map<kolda::state::NodeId, kolda::state::NodeAddress> members,
                                 kolda::state::config::Config settings);

// Makes a node built from a join record a voter that is ready from the start.
void make_voter(kolda::cluster::ClusterNode& node);

// A voter whose loop runs on the runtime.
struct RunningVoter {
    kolda::cluster::CommandSender commands;
    kolda::cluster::EventReceiver events;
    runtime::JoinHandle<void> task;
};

// Builds the node on `transport` (starting its receiver) and runs its loop
// on the system clock; the node ends once every command sender is gone.
errors::Result<RunningVoter, kolda::state::NodeError> start_voter(const kolda::state::NewNode& joined,
                                                                  kolda::cluster::NodeConfig settings,
                                                                  const kolda::cluster::TransportFactory& transport);

}  // namespace kolda_test
