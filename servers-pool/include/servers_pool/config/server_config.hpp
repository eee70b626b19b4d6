#pragma once
// The value of `server`: the cluster choice, the rate limit, the timings of
// backends, the outgoing TLS settings and the connection entries.

#include <cstdint>
#include <variant>
#include <vector>

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/patroni.hpp"
#include "servers_pool/config/tls.hpp"
#include "servers_pool/config/vintrel.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::config {

// Exactly one of: one database server (`address`), a Patroni cluster
// (`patroni`) or a vintrel cluster (`vintrel`). Index order as written.
using ClusterConfig = std::variant<server::Address, PatroniCluster, VintrelConfig>;

// At most `allowance` connection attempts start within each `interval`.
struct RateLimiting {
    config_reader::Duration interval = config_reader::Duration::from_secs(1);  // never zero
    std::uint64_t allowance = 10;                                              // never zero
};

// The server-level part, copied into every server.
struct GlobalServerSettings {
    ClusterConfig cluster;
    RateLimiting rate_limiting;
    config_reader::Duration inactive_timeout = config_reader::Duration::from_secs(60);
    // Read, kept and carried over by a reload, as the file format has it; no behaviour depends on it.
    config_reader::Duration check_interval = config_reader::Duration::from_secs(60);
    config_reader::Duration lifetime = config_reader::Duration::from_secs(600);
    config_reader::Duration heart_beat_interval = config_reader::Duration::from_secs(1);  // never zero
    config_reader::Duration host_resolution_timeout = config_reader::Duration::from_secs(5);
    tls::TlsClientConfig tls_client;  // of every entry without its own
};

struct ServerConfig {
    GlobalServerSettings global;
    std::vector<ServerConnectionCfg> connections;  // at least one, in file order
};

// Reads `connections` first, then the server-level keys in file order, then
// the first of `address`/`patroni`/`vintrel`, then `interval` and
// `allowance`. A zero `interval`, `allowance` or `heart_beat_interval` is
// refused with a value error naming the key: the rate limiter and the heart
// beat cannot run with them.
config_reader::ReadResult<ServerConfig> read_server_settings(const config_reader::Value& value);

}  // namespace servers_pool::config
