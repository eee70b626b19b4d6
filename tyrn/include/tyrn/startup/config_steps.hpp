#pragma once
// The start-up steps over the configuration file: read and parse the file,
// check every entry, build the TLS acceptor. The reload task runs the first
// and the last again (its consistency check already covers the entries).
// Each failure comes back in its start-up context.
//
//   auto config = load_config_file(path);          // "Can't load configuration file {}"
//   auto checked = verify_connections(*config);    // "Connection #{} configuration ... is invalid"
//   auto acceptor = build_tls_acceptor(*config);   // "Unable to build a TLS acceptor"

#include <optional>
#include <string>

#include "errors/error.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/startup/startup_error.hpp"

namespace tyrn::startup {

// Read and parse the file; "Can't load configuration file {}" on failure.
errors::Result<config::Config, StartupError> load_config_file(const std::string& path);

// The incoming TLS acceptor when `tls` is configured; "Unable to build a TLS
// acceptor" on failure.
errors::Result<std::optional<config::tls_server::ClientTlsAcceptor>, StartupError> build_tls_acceptor(
    const config::Config& config);

// Every entry's own check, in file order, numbered from 1; the first failure
// as "Connection #{} configuration (user {}, db {}) is invalid".
errors::Result<void, StartupError> verify_connections(const config::Config& config);

}  // namespace tyrn::startup
