#pragma once
// The contexts start-up and the reload task put around a failing step.

#include <cstdint>
#include <optional>
#include <string>

#include "errors/error.hpp"

namespace tyrn::startup {

class StartupError final : public errors::Error {
public:
    enum class Kind {
        LoadConfig,           // "Can't load configuration file {}"
        InconsistentConfig,   // "Configuration file {} is inconsistent"
        InvalidConnection,    // "Connection #{} configuration (user {}, db {}) is invalid"
        ConnectionTls,        // "Setting up TLS for connection user {}, db {}"
        ZeroWorkerThreads,    // "Worker threads cannot be set to 0"
        BuildingRuntime,      // "Building runtime"
        LoggerAlreadySet,     // "Logger already set!"
        BuildArena,           // "Unable to build the buffer arena"
        PrepareAuth,          // "Prepare users authentications"
        Sigusr1Handler,       // "Unable to set up a SIGUSR1 handler"
        InitPool,             // "Initializing connection pool"
        TlsAcceptor,          // "Unable to build a TLS acceptor"
        ShutdownUnrequested,  // "Stopped without a shutdown request"
    };

    static StartupError load_config(std::string path, errors::BoxedError source);
    static StartupError inconsistent_config(std::string path, errors::BoxedError source);
    // `number` counts from 1; the database shows as None or Some("name").
    static StartupError invalid_connection(std::uint64_t number, std::string username,
                                           const std::optional<std::string>& database, errors::BoxedError source);
    static StartupError connection_tls(std::string username, std::string database, errors::BoxedError source);
    static StartupError plain(Kind kind);
    static StartupError with_source(Kind kind, errors::BoxedError source);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override { return text_; }
    const errors::Error* source() const noexcept override { return source_ ? &*source_ : nullptr; }

private:
    StartupError(Kind kind, std::string text, std::optional<errors::BoxedError> source)
        : kind_(kind), text_(std::move(text)), source_(std::move(source)) {}

    Kind kind_;
    std::string text_;
    std::optional<errors::BoxedError> source_;
};

}  // namespace tyrn::startup
