#include "servers_pool/pool/pool_errors.hpp"

#include <fmt/format.h>

#include "servers_pool/config/connection.hpp"

namespace servers_pool::pool {

PoolSetupError PoolSetupError::global_tls(config::tls::TlsConnectorError source) {
    return PoolSetupError(Kind::GlobalTls, std::move(source));
}

PoolSetupError PoolSetupError::connection_tls(std::string username, std::optional<std::string> database,
                                              config::tls::TlsConnectorError source) {
    PoolSetupError error(Kind::ConnectionTls, std::move(source));
    error.username_ = std::move(username);
    error.database_ = std::move(database);
    return error;
}

std::string PoolSetupError::message() const {
    switch (kind_) {
        case Kind::GlobalTls: return "Global TLS client setup";
        case Kind::ConnectionTls:
            return fmt::format("TLS client setup for a connection user {}, database {}", username_,
                               config::shown_database(database_));
    }
    return {};
}

std::string ClusterUnavailable::message() const {
    switch (kind_) {
        case Kind::NotBuilt: return fmt::format("Cluster kind {} is not supported by this build", cluster_kind_);
    }
    return {};
}

std::string PoolActorError::message() const {
    switch (kind_) {
        case Kind::ClusterReinit: return "Unable to reinitialize the cluster";
    }
    return {};
}

}  // namespace servers_pool::pool
