// Building every outgoing TLS connector of a `server` record.
#include "servers_pool/pool/outgoing_tls.hpp"

namespace servers_pool::pool {

// Builds the global connector first, then those of the connections. The first failure ends the
// build and drops the connectors made so far.
errors::Result<OutgoingTls, PoolSetupError> build_outgoing_tls(const config::ServerConfig& server) {
    auto global = config::tls::build_tls_connector(server.global.tls_client);
    if (!global) {
        return std::unexpected(PoolSetupError::global_tls(std::move(global.error())));
    }
    OutgoingTls tls{std::move(*global), {}};
    for (const auto& entry : server.connections) {
        // A connection without its own TLS settings gets no entry in the map.
        if (!entry.tls_client) {
            continue;
        }
        auto connector = config::tls::build_tls_connector(*entry.tls_client);
        if (!connector) {
            return std::unexpected(
                PoolSetupError::connection_tls(entry.username, entry.database, std::move(connector.error())));
        }
        // If two connections share a key, the later one's connector replaces the earlier.
        tls.per_connection.insert_or_assign(connection_key(entry), std::move(*connector));
    }
    return tls;
}

}  // namespace servers_pool::pool
