#pragma once
// The health check's shared state: where each cycle's result goes, the
// settings, the table of the cluster's nodes behind a task-level lock, and
// the on/off flag. Held by the prober and the follower; lives until both
// have ended.

#include <atomic>
#include <memory>
#include <unordered_map>

#include "kolda/healthcheck/settings.hpp"
#include "kolda/state/commands.hpp"
#include "kolda/state/types.hpp"
#include "runtime/mutex.hpp"

namespace kolda::healthcheck {

using NodeTable = std::unordered_map<state::NodeId, state::NodeAddress>;

class HealthCheckState {
public:
    // Copies the table; `enabled` starts on.
    static std::shared_ptr<HealthCheckState> create(HealthCheckCfg settings, cluster::CommandSender commands,
                                                    const NodeTable& nodes);

    HealthCheckState(HealthCheckCfg settings, cluster::CommandSender commands, const NodeTable& nodes)
        : commands(std::move(commands)),
          settings(std::make_shared<const HealthCheckCfg>(std::move(settings))),
          nodes(nodes) {}

    cluster::CommandSender commands;                       // used by the prober only
    const std::shared_ptr<const HealthCheckCfg> settings;  // never changed
    runtime::Mutex<NodeTable> nodes;                       // changed by the follower only
    std::atomic<bool> enabled{true};                       // off while the cluster has no leader
};

}  // namespace kolda::healthcheck
