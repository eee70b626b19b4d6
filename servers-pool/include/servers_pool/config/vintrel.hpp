#pragma once
// A cluster run by vintrel: how the pooler joins it as a listening member
// (the consensus node's own settings, with the UDP transport), how often it
// fetches the read-only statement list, and the health check of the
// database nodes.

#include <string_view>

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "kolda/cluster/node_config.hpp"
#include "kolda/healthcheck/settings.hpp"

namespace servers_pool::config {

struct VintrelConfig {
    // `ip`, `udp` and `hello-retry-interval`, written in kebab-case beside
    // the other keys.
    kolda::cluster::NodeConfig node;

    // Greater than zero: the watch task polls at this period.
    config_reader::Duration readonly_statements_poll_period = config_reader::Duration::from_secs(15);
    kolda::healthcheck::HealthCheckCfg healthcheck;
};

// "struct VintrelConfig": the name the reader's type errors use.
inline constexpr std::string_view expecting_vintrel_config = "struct VintrelConfig";

// The value of `vintrel`; null and non-mappings are refused. Its own keys
// are read first, in file order; then the node settings; keys of neither
// are ignored.
config_reader::ReadResult<VintrelConfig> visit_vintrel_config(const config_reader::Value& value);

// Copies share nothing.
VintrelConfig clone_vintrel_config(const VintrelConfig& config);

}  // namespace servers_pool::config
