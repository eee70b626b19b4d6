#pragma once
// Why the pool did not start, and why a running pool stopped on its own.

#include <optional>
#include <string>
#include <variant>

#include "errors/error.hpp"
#include "servers_pool/cluster/vintrel_side.hpp"
#include "servers_pool/config/tls_errors.hpp"

namespace servers_pool::pool {

// Start-up callers report it under "Initializing connection pool".
class PoolSetupError final : public errors::Error {
public:
    enum class Kind {
        GlobalTls,      // "Global TLS client setup"
        ConnectionTls,  // "TLS client setup for a connection user {}, database {}"
        Cluster,        // "cluster init error"
    };

    static PoolSetupError global_tls(config::tls::TlsConnectorError source);
    static PoolSetupError connection_tls(std::string username, std::optional<std::string> database,
                                         config::tls::TlsConnectorError source);
    static PoolSetupError cluster(cluster::ClusterInitError source);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override;

    // The connector's error of a GlobalTls or ConnectionTls failure.
    const config::tls::TlsConnectorError& connector_error() const noexcept { return std::get<0>(source_); }
    // The entry of a ConnectionTls failure.
    const std::string& username() const noexcept { return username_; }
    const std::optional<std::string>& database() const noexcept { return database_; }

private:
    using Source = std::variant<config::tls::TlsConnectorError, cluster::ClusterInitError>;
    PoolSetupError(Kind kind, Source source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    Source source_;
    std::string username_;
    std::optional<std::string> database_;
};

// A stop was asked for before the pool knew its primary; the caller ends as
// on any other stop.
class StartInterrupted final : public errors::Error {
public:
    std::string message() const override { return "Stopped before the primary was found"; }
};

// VintrelStopped: the vintrel side ended before it knew a primary; the
// caller reports it as it is, without a context of its own.
using PoolStartError = std::variant<PoolSetupError, cluster::VintrelStopped, StartInterrupted>;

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
