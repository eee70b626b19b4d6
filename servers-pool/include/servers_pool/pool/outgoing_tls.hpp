#pragma once
// The outgoing TLS connectors of a `server` record, built in one place for
// pool start-up and for every reload: the global connector (always built)
// and one connector per connection entry with its own `tls_client`, keyed by
// the entry's user name and database (the user name when it sets none), the
// key by which the pool knows a record.
//
//   auto tls = build_outgoing_tls(config.server);    // or PoolSetupError
//   const BackendTlsConnector& connector = tls->connector_for(entry);

#include <map>
#include <string>
#include <utility>

#include "errors/error.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/config/tls_connector.hpp"
#include "servers_pool/pool/pool_errors.hpp"

namespace servers_pool::pool {

using ConnectionKey = std::pair<std::string, std::string>;  // (user name, database or user name)

inline ConnectionKey connection_key(const config::ServerConnectionCfg& entry) {
    return {entry.username, entry.effective_database()};
}

struct OutgoingTls {
    config::tls::BackendTlsConnector global;
    std::map<ConnectionKey, config::tls::BackendTlsConnector> per_connection;

    // The entry's own connector, else the global one.
    const config::tls::BackendTlsConnector& connector_for(const ConnectionKey& key) const {
        auto found = per_connection.find(key);
        return found == per_connection.end() ? global : found->second;
    }
    const config::tls::BackendTlsConnector& connector_for(const config::ServerConnectionCfg& entry) const {
        return connector_for(connection_key(entry));
    }
};

errors::Result<OutgoingTls, PoolSetupError> build_outgoing_tls(const config::ServerConfig& server);

}  // namespace servers_pool::pool
