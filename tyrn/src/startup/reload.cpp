/*
 * Re-reads the configuration file on SIGUSR1 and hands the outcome to two consumers, over one
 * channel each. setup_sigusr1_reload registers the signal, makes the channels and spawns a
 * detached loop. For each signal the loop runs reload_config, which loads, checks and builds
 * everything before it returns the messages. A pass that fails is logged and sends nothing to
 * either consumer.
 */
#include "tyrn/startup/reload.hpp"

#include <csignal>
#include <map>
#include <optional>
#include <utility>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/startup/config_steps.hpp"
#include "tyrn/startup/derived_settings.hpp"

namespace tyrn::startup {

namespace {

constexpr const char* log_target = "tyrn";
// One update can wait in each channel. A further send suspends the reload loop until the consumer
// has taken the earlier one.
constexpr std::size_t channel_capacity = 1;

using incoming_helper::IncomingParameters;
using servers_pool::pool::ServersSettingsUpdate;
using Failed = std::unexpected<errors::BoxedError>;

struct ReloadTask {
    std::string path;
    runtime::watch::Receiver<std::monostate> shutdown;
    runtime::SignalStream signals;
    runtime::mpsc::Sender<ServersSettingsUpdate> settings;
    runtime::mpsc::Sender<IncomingParameters> incoming;
};

boost::asio::awaitable<void> config_reload_task(ReloadTask task) {
    for (;;) {
        // Shutdown is looked at here, between passes, so a reload that has begun finishes its
        // sends first. Index 1 is the watch because it is the second argument.
        auto woken = co_await runtime::select(task.signals, task.shutdown);
        if (woken.index() == 1) {
            co_return;  // stopping, or the watch is gone
        }
        auto pass = co_await reload_config(task.path);
        if (!pass) {
            TYRN_LOG_ERROR(log_target, "{}", errors::ErrorChain{pass.error()});
            continue;
        }
        // A consumer that has ended makes its send fail; the other still gets its message.
        (void)co_await task.incoming.send(std::move(pass->incoming));
        (void)co_await task.settings.send(std::move(pass->settings));
    }
}

}  // namespace

// The steps that can fail all come before the metrics collector is touched, so a refused file
// changes nothing there.
boost::asio::awaitable<errors::Result<ReloadMessages, errors::BoxedError>> reload_config(const std::string& path) {
    // The job owns a copy of the path and so does not depend on the caller's string while it runs
    // on another thread.
    auto read = [path] { return load_config_file(path); };
    auto loaded = co_await runtime::spawn_blocking(std::move(read));
    // Two layers of failure: the outer one means the blocking job itself did not complete, the
    // inner one is what load_config_file returned.
    if (!loaded) {
        co_return Failed(std::move(loaded.error()));
    }
    if (!*loaded) {
        co_return Failed(std::move(loaded->error()));
    }
    config::Config config = std::move(**loaded);

    // The consistency check runs every entry's own check too, so a reload
    // brings in nothing that start-up would refuse.
    if (auto consistent = config::check_config_consistency(config); !consistent) {
        co_return Failed(StartupError::inconsistent_config(path, std::move(consistent.error())));
    }

    // The same connectors as start-up builds; only the failure texts differ.
    auto outgoing_tls = servers_pool::pool::build_outgoing_tls(config.server);
    if (!outgoing_tls) {
        const auto& failed = outgoing_tls.error();
        if (failed.kind() == servers_pool::pool::PoolSetupError::Kind::GlobalTls) {
            co_return Failed(failed.connector_error());
        }
        // A connection without a database is reported under its user name: user u with none set
        // reads as user u, db u.
        co_return Failed(StartupError::connection_tls(failed.username(), failed.database().value_or(failed.username()),
                                                      failed.connector_error()));
    }

    auto acceptor = build_tls_acceptor(config);
    if (!acceptor) {
        co_return Failed(std::move(acceptor.error()));
    }

    TYRN_LOG_INFO(log_target, "Reloaded configuration file {}", path);

    // Both tables are built from config.server.connections, so this must come before config is
    // moved into servers_settings.
    auto user_databases = auth_users::collect_user_databases(config.server.connections);
    auto auth = auth_users::build_auth_users(config.server.connections);
    if (!auth) {
        co_return Failed(StartupError::with_source(StartupError::Kind::PrepareAuth, std::move(auth.error())));
    }

    // Without an address no call is made, so an address set by an earlier pass is not cleared
    // here.
    if (config.collector_address) {
        metrics_collector::set_collector_config(*config.collector_address);
    }
    metrics_collector::bump_sender_generation();

    ReloadMessages messages;
    // incoming_parameters still reads config; servers_settings then consumes it. Swapping the two
    // would read a moved-from value.
    messages.incoming = incoming_parameters(config, std::move(*acceptor), std::move(*auth), std::move(user_databases));
    messages.settings = servers_settings(std::move(config), std::move(*outgoing_tls));
    co_return messages;
}

errors::Result<ReloadChannels, StartupError> setup_sigusr1_reload(std::string path,
                                                                  runtime::watch::Receiver<std::monostate> shutdown) {
    // Registering before the spawn lets a failure go back to the caller; the detached task has
    // nobody to return it to.
    auto signals = runtime::SignalStream::listen(SIGUSR1);
    if (!signals) {
        return std::unexpected(
            StartupError::with_source(StartupError::Kind::Sigusr1Handler, std::move(signals.error())));
    }
    auto [settings_tx, settings_rx] = runtime::mpsc::bounded<ServersSettingsUpdate>(channel_capacity);
    auto [incoming_tx, incoming_rx] = runtime::mpsc::bounded<IncomingParameters>(channel_capacity);
    ReloadTask task{std::move(path), std::move(shutdown), std::move(*signals), std::move(settings_tx),
                    std::move(incoming_tx)};
    runtime::spawn(config_reload_task(std::move(task)));  // detached
    return ReloadChannels{std::move(settings_rx), std::move(incoming_rx)};
}

}  // namespace tyrn::startup
