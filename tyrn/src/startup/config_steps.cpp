// The configuration steps of start-up that the reload task repeats.
#include "tyrn/startup/config_steps.hpp"

#include <cstdint>
#include <utility>

#include "servers_pool/config/connection.hpp"

namespace tyrn::startup {

// Reading and parsing fail with the same kind of error, which carries the path, so the report
// names the file in both cases.
errors::Result<config::Config, StartupError> load_config_file(const std::string& path) {
    auto text = config::read_config_file(path);
    if (!text) {
        return std::unexpected(StartupError::load_config(path, std::move(text.error())));
    }
    auto loaded = config::load_config(*text);
    if (!loaded) {
        return std::unexpected(StartupError::load_config(path, std::move(loaded.error())));
    }
    return std::move(*loaded);
}

// Stops at the first entry that fails, so one call reports at most one bad connection. An empty
// list passes.
errors::Result<void, StartupError> verify_connections(const config::Config& config) {
    std::uint64_t number = 0;
    for (const auto& entry : config.server.connections) {
        // Counted before the check, so numbers start at 1: a fault in the second entry is reported
        // as connection 2.
        ++number;
        auto checked = servers_pool::config::verify_connection_cfg(entry);
        if (!checked) {
            return std::unexpected(
                StartupError::invalid_connection(number, entry.username, entry.database, std::move(checked.error())));
        }
    }
    return {};
}

errors::Result<std::optional<config::tls_server::ClientTlsAcceptor>, StartupError> build_tls_acceptor(
    const config::Config& config) {
    // No TLS section is a success with an empty optional, not an error; callers must check the
    // result first and the optional second.
    if (!config.tls) {
        return std::nullopt;
    }
    auto built = config::tls_server::load_tls_server_config(*config.tls);
    if (!built) {
        return std::unexpected(StartupError::with_source(StartupError::Kind::TlsAcceptor, std::move(built.error())));
    }
    return std::optional(std::move(*built));
}

}  // namespace tyrn::startup
