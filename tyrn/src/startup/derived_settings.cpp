// Assembling what the incoming-connections task and the pool get from a configuration.
#include "tyrn/startup/derived_settings.hpp"

namespace tyrn::startup {

// Plain values are copied from the configuration, which stays usable by the caller. The acceptor
// and the two user tables come ready-made, because building them can fail and this step has no way
// to report an error.
incoming_helper::IncomingParameters incoming_parameters(const config::Config& config,
                                                        std::optional<config::tls_server::ClientTlsAcceptor> acceptor,
                                                        auth_users::SharedAuthUsers auth_users,
                                                        auth_users::SharedUserDatabases user_databases) {
    incoming_helper::IncomingParameters parameters;
    parameters.listening_address = config.listening_address;
    parameters.client_wait_limit = config.client_wait_limit;
    parameters.tls = std::move(acceptor);
    parameters.auth_users = std::move(auth_users);
    parameters.user_databases = std::move(user_databases);
    parameters.accept_clients_no_backends = config.accept_clients_no_backends;
    parameters.relay_mode = config.relay_mode;
    return parameters;
}

// The pool handle and arena are set directly, since they are not among the parameters; everything
// that comes from the configuration goes through apply_parameters.
incoming_helper::IncomingSettings incoming_settings(incoming_helper::IncomingParameters parameters,
                                                    servers_pool::pool::PoolHandle pool,
                                                    std::shared_ptr<async_fixed_arena::Arena> arena) {
    incoming_helper::IncomingSettings settings;
    settings.pool = std::move(pool);
    settings.arena = std::move(arena);
    incoming_helper::apply_parameters(settings, std::move(parameters));
    return settings;
}

servers_pool::pool::ServersSettingsUpdate servers_settings(config::Config config,
                                                           servers_pool::pool::OutgoingTls outgoing_tls) {
    // Has to be worked out before the next statement moves `config.server` away, because it looks
    // at the whole configuration. The back-off is a separate member, so that move leaves it intact
    // whatever order the arguments are evaluated in.
    const bool load_balancer = load_balancer_of(config);
    return servers_pool::pool::ServersSettingsUpdate(std::move(config.server), config.servers_retry_back_off,
                                                     std::move(outgoing_tls), load_balancer);
}

}  // namespace tyrn::startup
