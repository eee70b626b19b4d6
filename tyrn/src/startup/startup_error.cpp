/*
 * Builds the start-up errors, each from a kind, a message and an optional source error. Kinds with
 * a constant message go through plain or with_source, which look the text up in fixed_text. Kinds
 * whose message names a path, user or database have a constructor function of their own that
 * formats it. The source is kept apart from the message, so a message holds just its own step.
 */
#include "tyrn/startup/startup_error.hpp"

#include <fmt/format.h>

#include "servers_pool/config/connection.hpp"

namespace tyrn::startup {

namespace {

// Gives an empty string for the kinds that carry values, so plain and with_source suit only the
// others: plain(Kind::LoadConfig) would have no message at all.
std::string fixed_text(StartupError::Kind kind) {
    using Kind = StartupError::Kind;
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (kind) {
        case Kind::ZeroWorkerThreads: return "Worker threads cannot be set to 0";
        case Kind::BuildingRuntime: return "Building runtime";
        case Kind::LoggerAlreadySet: return "Logger already set!";
        case Kind::BuildArena: return "Unable to build the buffer arena";
        case Kind::PrepareAuth: return "Prepare users authentications";
        case Kind::Sigusr1Handler: return "Unable to set up a SIGUSR1 handler";
        case Kind::InitPool: return "Initializing connection pool";
        case Kind::TlsAcceptor: return "Unable to build a TLS acceptor";
        case Kind::ShutdownUnrequested: return "Stopped without a shutdown request";
        case Kind::LoadConfig:
        case Kind::InconsistentConfig:
        case Kind::InvalidConnection:
        case Kind::ConnectionTls: break;  // these carry values; see their constructors
    }
    return {};
}

}  // namespace

StartupError StartupError::load_config(std::string path, errors::BoxedError source) {
    return StartupError(Kind::LoadConfig, fmt::format("Can't load configuration file {}", path), std::move(source));
}

StartupError StartupError::inconsistent_config(std::string path, errors::BoxedError source) {
    return StartupError(Kind::InconsistentConfig, fmt::format("Configuration file {} is inconsistent", path),
                        std::move(source));
}

// The database stays optional up to this point, and shown_database decides how an absent one reads
// in the message.
StartupError StartupError::invalid_connection(std::uint64_t number, std::string username,
                                              const std::optional<std::string>& database, errors::BoxedError source) {
    return StartupError(Kind::InvalidConnection,
                        fmt::format("Connection #{} configuration (user {}, db {}) is invalid", number, username,
                                    servers_pool::config::shown_database(database)),
                        std::move(source));
}

// Takes a plain string for the database, so the caller must already have chosen what stands for an
// absent one.
StartupError StartupError::connection_tls(std::string username, std::string database, errors::BoxedError source) {
    return StartupError(Kind::ConnectionTls,
                        fmt::format("Setting up TLS for connection user {}, db {}", username, database),
                        std::move(source));
}

// For failures that have no underlying error, such as ZeroWorkerThreads.
StartupError StartupError::plain(Kind kind) { return StartupError(kind, fixed_text(kind), std::nullopt); }

StartupError StartupError::with_source(Kind kind, errors::BoxedError source) {
    return StartupError(kind, fixed_text(kind), std::move(source));
}

}  // namespace tyrn::startup
