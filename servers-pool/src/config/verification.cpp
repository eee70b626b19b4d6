/*
 * Checks a server configuration and reports the first problem found. Connections are verified in
 * their configured order, then the cluster settings, so a bad connection hides a bad cluster. Each
 * failure is wrapped in an error that says which part is wrong and keeps the detailed cause boxed
 * as its source.
 */
#include "servers_pool/config/verification.hpp"

#include <fmt/format.h>

namespace servers_pool::config {

ServerConfigVerificationError ServerConfigVerificationError::connection_misconfigured(
    std::string username, std::optional<std::string> database, ServerConnectionCfgVerificationError source) {
    return ServerConfigVerificationError(Kind::ConnectionMisconfigured, std::move(username), std::move(database),
                                         errors::BoxedError(std::move(source)));
}

ServerConfigVerificationError ServerConfigVerificationError::cluster_misconfigured(
    ClusterConfigVerificationError source) {
    // A cluster failure belongs to no connection, so the user and database stay empty; the message
    // for this kind does not read them.
    return ServerConfigVerificationError(Kind::ClusterMisconfigured, {}, std::nullopt,
                                         errors::BoxedError(std::move(source)));
}

std::string ServerConfigVerificationError::message() const {
    switch (kind_) {
        case Kind::ConnectionMisconfigured:
            return fmt::format("A connection (user {}, db {}) is misconfigured", shown_username(username_),
                               shown_database(database_));
        case Kind::ClusterMisconfigured: return "cluster is misconfigured";
    }
    // Reached only if the kind holds no listed enumerator, as both cases return.
    return {};
}

errors::Result<void, ServerConfigVerificationError> verify_server_settings(const ServerConfig& config) {
    for (const ServerConnectionCfg& cfg : config.connections) {
        if (auto checked = verify_connection_cfg(cfg); !checked) {
            // The user and database are copied into the error, which can therefore outlive the
            // configuration.
            return std::unexpected(ServerConfigVerificationError::connection_misconfigured(cfg.username, cfg.database,
                                                                                           std::move(checked).error()));
        }
    }
    // get_if gives null for the other cluster alternatives, which pass here without a check.
    if (const auto* patroni = std::get_if<PatroniCluster>(&config.global.cluster)) {
        if (auto checked = verify_patroni_cluster(*patroni); !checked) {
            return std::unexpected(ServerConfigVerificationError::cluster_misconfigured(
                ClusterConfigVerificationError(std::move(checked).error())));
        }
    }
    return {};
}

}  // namespace servers_pool::config
