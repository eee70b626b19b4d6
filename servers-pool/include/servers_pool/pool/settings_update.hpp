#pragma once
// New server settings for the running pool, sent by each configuration reload.

#include <map>
#include <string>
#include <utility>

#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/config/tls_connector.hpp"

namespace servers_pool::pool {

struct ServersSettingsUpdate {
    // Sent on a bounded channel, which takes no aggregate: built member by member.
    ServersSettingsUpdate() = default;

    config::ServerConfig server;
    back_off::BackOffConfig back_off;
    config::tls::BackendTlsConnector global_tls;
    // (user name, database name) of each entry with its own `tls_client`.
    std::map<std::pair<std::string, std::string>, config::tls::BackendTlsConnector> connection_tls;
    bool load_balancer = false;
};

}  // namespace servers_pool::pool
