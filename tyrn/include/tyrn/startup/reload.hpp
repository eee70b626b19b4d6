#pragma once
// The configuration reload on SIGUSR1: reread, check and rebuild everything
// derived from the file, then hand the results to the incoming-connections
// task and the pool actor. A failure is logged and changes nothing.
//
//   auto reload = setup_sigusr1_reload(path, shutdown_rx);   // installs the handler, starts the task
//   reload->settings_updates;   // to servers_pool_run
//   reload->incoming;           // to incoming_task

#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/pool/settings_update.hpp"
#include "tyrn/config/config.hpp"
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

}  // namespace tyrn::startup
