// The health check's shared state.
#include "kolda/healthcheck/state.hpp"

namespace kolda::healthcheck {

// Builds the state that both health check tasks hold through a shared pointer, starting from the
// given node table.
std::shared_ptr<HealthCheckState> HealthCheckState::create(HealthCheckCfg settings, cluster::CommandSender commands,
                                                           const NodeTable& nodes) {
    return std::make_shared<HealthCheckState>(std::move(settings), std::move(commands), nodes);
}

}  // namespace kolda::healthcheck
