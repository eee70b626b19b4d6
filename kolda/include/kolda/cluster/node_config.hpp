#pragma once
// The consensus node's own settings, the first three keys of the vintrel
// settings: our address in the cluster, the UDP transport, and the pause
// between two hello datagrams. Plain data; read with the vintrel settings.

#include "config_reader/duration.hpp"
#include "connection/address.hpp"
#include "kolda/udp/config.hpp"

namespace kolda::cluster {

struct NodeConfig {
    connection::IpAddress ip;  // found in the cluster map, or registered under it
    udp::config::Config udp;
    config_reader::Duration hello_retry_interval = config_reader::Duration::from_secs(1);
    friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

}  // namespace kolda::cluster
