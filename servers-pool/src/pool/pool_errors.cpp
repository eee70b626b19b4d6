// Texts and causes of the pool's start-up and actor errors.
#include "servers_pool/pool/pool_errors.hpp"

#include <fmt/format.h>

#include "servers_pool/config/connection.hpp"

namespace servers_pool::pool {

// Builds the pool's error values and renders them as text. Each factory fixes a kind together with
// the cause that belongs to it, so message() words the error by kind while source() hands out the
// cause separately. The user and database are filled in only for a connection's TLS failure.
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

PoolSetupError PoolSetupError::cluster(cluster::ClusterInitError source) {
    return PoolSetupError(Kind::Cluster, std::move(source));
}

// The explicit return type turns whichever alternative is held into the common base pointer. It
// points into source_, so it must not outlive this error.
const errors::Error* PoolSetupError::source() const noexcept {
    return std::visit([](const auto& source) -> const errors::Error* { return &source; }, source_);
}

std::string PoolSetupError::message() const {
    switch (kind_) {
        case Kind::GlobalTls: return "Global TLS client setup";
        case Kind::ConnectionTls:
            return fmt::format("TLS client setup for a connection user {}, database {}", username_,
                               config::shown_database(database_));
        case Kind::Cluster: return "cluster init error";
    }
    // Reached only if kind_ holds a value outside the cases above.
    return {};
}

std::string PoolActorError::message() const {
    switch (kind_) {
        case Kind::ClusterReinit: return "Unable to reinitialize the cluster";
    }
    return {};
}

}  // namespace servers_pool::pool
