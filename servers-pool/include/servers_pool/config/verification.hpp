#pragma once
// Whether the values of a `server` record fit together: every connection
// entry by its own rules, then the Patroni cluster.

#include <optional>
#include <string>

#include "errors/error.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/patroni.hpp"
#include "servers_pool/config/server_config.hpp"

namespace servers_pool::config {

// "Patroni cluster is misconfigured"
class ClusterConfigVerificationError final : public errors::Error {
public:
    enum class Kind { PatroniMisconfigured };

    explicit ClusterConfigVerificationError(PatroniClusterVerificationFailed source) : source_(std::move(source)) {}

    Kind kind() const noexcept { return Kind::PatroniMisconfigured; }
    std::string message() const override { return "Patroni cluster is misconfigured"; }
    const errors::Error* source() const noexcept override { return &source_; }

private:
    PatroniClusterVerificationFailed source_;
};

class ServerConfigVerificationError final : public errors::Error {
public:
    enum class Kind {
        ConnectionMisconfigured,  // "A connection (user {}, db {}) is misconfigured"
        ClusterMisconfigured,     // "cluster is misconfigured"
    };

    static ServerConfigVerificationError connection_misconfigured(std::string username,
                                                                  std::optional<std::string> database,
                                                                  ServerConnectionCfgVerificationError source);
    static ServerConfigVerificationError cluster_misconfigured(ClusterConfigVerificationError source);

    Kind kind() const noexcept { return kind_; }
    const std::string& username() const noexcept { return username_; }
    const std::optional<std::string>& database() const noexcept { return database_; }

    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_.get(); }

private:
    ServerConfigVerificationError(Kind kind, std::string username, std::optional<std::string> database,
                                  errors::BoxedError source)
        : kind_(kind), username_(std::move(username)), database_(std::move(database)), source_(std::move(source)) {}

    Kind kind_;
    std::string username_;
    std::optional<std::string> database_;
    errors::BoxedError source_;
};

// The first failing entry in file order, else the Patroni check.
errors::Result<void, ServerConfigVerificationError> verify_server_settings(const ServerConfig& config);

}  // namespace servers_pool::config
