#pragma once
// New server settings for the running pool, sent by each configuration reload.

#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"

namespace servers_pool::pool {

struct ServersSettingsUpdate {
    config::ServerConfig server;
    back_off::BackOffConfig back_off;
    OutgoingTls tls;
    bool load_balancer = false;
};

}  // namespace servers_pool::pool
