#pragma once
// New server settings for the running pool, sent by each configuration reload.

#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"

namespace servers_pool::pool {

struct ServersSettingsUpdate {
    // Sent on a bounded channel, which takes no aggregate: built member by member.
    ServersSettingsUpdate() = default;
    ServersSettingsUpdate(config::ServerConfig server, back_off::BackOffConfig back_off, OutgoingTls tls,
                          bool load_balancer)
        : server(std::move(server)), back_off(back_off), tls(std::move(tls)), load_balancer(load_balancer) {}

    config::ServerConfig server;
    back_off::BackOffConfig back_off;
    OutgoingTls tls;
    bool load_balancer = false;
};

}  // namespace servers_pool::pool
