#pragma once
// The configuration reload on SIGUSR1: reread, check and rebuild everything
// derived from the file, then hand the results to the incoming-connections
// task and the pool actor. A failure is logged and changes nothing.
//
//   auto reload = setup_sigusr1_reload(path, shutdown_rx);   // installs the handler, starts the task
//   reload->settings_updates;   // to servers_pool_run
//   reload->incoming;           // to incoming_task

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/pool/settings_update.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/incoming_helper/incoming_parameters.hpp"
#include "tyrn/startup/startup_error.hpp"

namespace tyrn::startup {

struct ReloadChannels {
    runtime::mpsc::Receiver<servers_pool::pool::ServersSettingsUpdate> settings_updates;
    runtime::mpsc::Receiver<incoming_helper::IncomingParameters> incoming;
};

// Fails with "Unable to set up a SIGUSR1 handler"; then no task is started.
errors::Result<ReloadChannels, StartupError> setup_sigusr1_reload(std::string path,
                                                                   runtime::watch::Receiver<std::monostate> shutdown);

// The two messages of one successful pass.
struct ReloadMessages {
    incoming_helper::IncomingParameters incoming;
    servers_pool::pool::ServersSettingsUpdate settings;
};

// One pass without the sends: read and parse the file (in a blocking
// section), check it as start-up does, build the TLS connectors and
// acceptor, log "Reloaded configuration file {}", build the tables and apply
// the collector address.
boost::asio::awaitable<errors::Result<ReloadMessages, errors::BoxedError>> reload_config(const std::string& path);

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
