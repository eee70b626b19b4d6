#pragma once
// Why the pool did not start, and why a running pool stopped on its own.

#include <optional>
#include <string>
#include <variant>

#include "errors/error.hpp"
#include "servers_pool/config/tls_errors.hpp"

namespace servers_pool::pool {

// Start-up callers report it under "Initializing connection pool".
class PoolSetupError final : public errors::Error {
public:
    enum class Kind {
        GlobalTls,      // "Global TLS client setup"
        ConnectionTls,  // "TLS client setup for a connection user {}, database {}"
    };

    static PoolSetupError global_tls(config::tls::TlsConnectorError source);
    static PoolSetupError connection_tls(std::string username, std::optional<std::string> database,
                                         config::tls::TlsConnectorError source);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_; }

    const config::tls::TlsConnectorError& connector_error() const noexcept { return source_; }
    // The entry of a ConnectionTls failure.
    const std::string& username() const noexcept { return username_; }
    const std::optional<std::string>& database() const noexcept { return database_; }

private:
    PoolSetupError(Kind kind, config::tls::TlsConnectorError source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    config::tls::TlsConnectorError source_;
    std::string username_;
    std::optional<std::string> database_;
};

// The cluster side can't serve the pool; reported as it is.
class ClusterUnavailable final : public errors::Error {
public:
    enum class Kind {
        NotBuilt,  // "Cluster kind {} is not supported by this build"
    };

    static ClusterUnavailable not_built(std::string cluster_kind) {
        return ClusterUnavailable(Kind::NotBuilt, std::move(cluster_kind));
    }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;

private:
    ClusterUnavailable(Kind kind, std::string cluster_kind) : kind_(kind), cluster_kind_(std::move(cluster_kind)) {}

    Kind kind_;
    std::string cluster_kind_;
};

// A stop was asked for before the pool knew its primary; the caller ends as
// on any other stop.
class StartInterrupted final : public errors::Error {
public:
    std::string message() const override { return "Stopped before the primary was found"; }
};

using PoolStartError = std::variant<PoolSetupError, ClusterUnavailable, StartInterrupted>;

// A pool actor that stopped although nobody asked it to.
class PoolActorError final : public errors::Error {
public:
    enum class Kind {
        ClusterReinit,  // "Unable to reinitialize the cluster"
    };

    static PoolActorError cluster_reinit(errors::BoxedError source) {
        return PoolActorError(Kind::ClusterReinit, std::move(source));
    }

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_; }

private:
    PoolActorError(Kind kind, errors::BoxedError source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    errors::BoxedError source_;
};

}  // namespace servers_pool::pool
