#pragma once
// What a checked configuration turns into for the tasks that run it, in one
// place for start-up and for every reload:
//
//   auto incoming = incoming_parameters(config, std::move(acceptor), auth, user_databases);
//   auto settings = incoming_settings(std::move(incoming), pool_handle, arena);   // start-up
//   auto servers = servers_settings(std::move(config), std::move(outgoing_tls));  // reload
//
// The pieces that can fail are built by their own steps (build_tls_acceptor,
// build_auth_users, servers_pool::pool::build_outgoing_tls), each called by
// both start-up and reload; these functions only assemble them.

#include <memory>
#include <optional>

#include "async_fixed_arena/arena.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"
#include "servers_pool/pool/pool_handle.hpp"
#include "servers_pool/pool/settings_update.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/incoming_helper/incoming_parameters.hpp"
#include "tyrn/incoming_helper/incoming_task.hpp"

namespace tyrn::startup {

incoming_helper::IncomingParameters incoming_parameters(const config::Config& config,
                                                        std::optional<config::tls_server::ClientTlsAcceptor> acceptor,
                                                        auth_users::SharedAuthUsers auth_users,
                                                        auth_users::SharedUserDatabases user_databases);

// The incoming-connections context's first settings: the parameters with the
// pool handle and the buffer arena.
incoming_helper::IncomingSettings incoming_settings(incoming_helper::IncomingParameters parameters,
                                                    servers_pool::pool::PoolHandle pool,
                                                    std::shared_ptr<async_fixed_arena::Arena> arena);

servers_pool::pool::ServersSettingsUpdate servers_settings(config::Config config,
                                                           servers_pool::pool::OutgoingTls outgoing_tls);

// The pool's load-balancer flag.
inline bool load_balancer_of(const config::Config& config) {
    return config.relay_mode == config::RelayMode::LoadBalancer;
}

}  // namespace tyrn::startup
