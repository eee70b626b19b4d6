/*
 * Brings the pooler up from a loaded configuration and then hands its long-running tasks to
 * supervision, whose result becomes the program's. Steps run in order of need: logger, shutdown
 * signalling, arena, statistics, checks of the connections, reload, server pool, and last the
 * listeners. A step that fails returns its error at once, so later ones may rely on everything
 * before them. One shutdown watch links the parts: the reload set-up, the pool, the incoming task
 * and the supervisor each get a receiver of it. Reload feeds two of them, with one channel into
 * the pool and one into the incoming task.
 */
#include "tyrn/startup/async_main.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "async_fixed_arena/arena.hpp"
#include "connection/address.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "runtime/task.hpp"
#include "servers_pool/pool/pool_run.hpp"
#include "stats/stats.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/control/listener.hpp"
#include "tyrn/incoming_helper/incoming_task.hpp"
#include "tyrn/startup/config_steps.hpp"
#include "tyrn/startup/logger_setup.hpp"
#include "tyrn/startup/derived_settings.hpp"
#include "tyrn/startup/reload.hpp"
#include "tyrn/startup/startup_error.hpp"
#include "tyrn/startup/supervision.hpp"
#include "tyrn/terminate.hpp"

namespace tyrn::startup {

namespace {

constexpr const char* log_target = "tyrn";

using Outcome = errors::Result<void, errors::BoxedError>;
using Failed = std::unexpected<errors::BoxedError>;

// The pool's set-up errors get the start-up context; a vintrel side that
// ended before it named a primary passes as it is ("vintrel is stopped!").
errors::BoxedError pool_start_failure(servers_pool::pool::PoolStartError error) {
    // A StartInterrupted must not get here: the std::get below would throw std::bad_variant_access
    // for it. The caller handles that case first.
    if (auto* setup = std::get_if<servers_pool::pool::PoolSetupError>(&error)) {
        return StartupError::with_source(StartupError::Kind::InitPool, std::move(*setup));
    }
    return std::get<servers_pool::cluster::VintrelStopped>(std::move(error));
}

}  // namespace

boost::asio::awaitable<Outcome> async_main(config::Config config, std::string path) {
    if (auto logger = install_logger(config); !logger) {
        co_return Failed(std::move(logger.error()));
    }

    // Two channels in a row: the control listener gets the termination sender, and the detached
    // task below holds the termination receiver and the shutdown sender that the rest of the
    // program listens to.
    auto [shutdown_tx, shutdown_rx] = control::shutdown_watch();
    auto [termination_tx, termination_rx] = control::termination_channel();
    runtime::spawn(control::shutdown_signal_task(std::move(termination_rx), std::move(shutdown_tx)));  // detached
    // A copy for the supervisor, taken now because `shutdown_rx` itself is moved into the incoming
    // context further down.
    control::ShutdownReceiver stop_requested = shutdown_rx;

    if (config.collector_address) {
        metrics_collector::set_collector_config(*config.collector_address);
    }

    auto arena = async_fixed_arena::build_arena(config.arena);
    if (!arena) {
        co_return Failed(StartupError::with_source(StartupError::Kind::BuildArena, std::move(arena.error())));
    }

    // Both senders and the handle are taken before the state moves into its actor; after that move
    // there is nothing left here to take them from.
    stats::Stats stats_state = stats::Stats::create();
    stats::StatsSender incoming_stats = stats_state.sender();
    stats::StatsSender stats_state_sender = stats_state.sender();
    stats::StatsHandle stats_handle(stats_state);
    auto stats_actor = runtime::spawn(stats::stats_actor(std::move(stats_state)));

    // Runs before the user tables are built and the pool starts, so a bad entry is reported with
    // its number and nothing tries to connect with it.
    if (auto verified = verify_connections(config); !verified) {
        co_return Failed(std::move(verified.error()));
    }
    auto user_databases = auth_users::collect_user_databases(config.server.connections);
    auto auth = auth_users::build_auth_users(config.server.connections);
    if (!auth) {
        co_return Failed(StartupError::with_source(StartupError::Kind::PrepareAuth, std::move(auth.error())));
    }

    // Set up before the pool, because the pool takes the receiving end of the settings updates as
    // it starts. The other end, `incoming`, stays in `reload` until the incoming task is spawned.
    auto reload = setup_sigusr1_reload(path, shutdown_rx);
    if (!reload) {
        co_return Failed(std::move(reload.error()));
    }

    const bool load_balancer = load_balancer_of(config);
    // Start-up waits here until the pool is ready or gives up. Clients are accepted only after
    // this, so the incoming task always begins with a working pool handle.
    auto pool = co_await servers_pool::pool::servers_pool_run(config.server, config.servers_retry_back_off, shutdown_rx,
                                                              std::move(reload->settings_updates), stats_state_sender,
                                                              load_balancer);
    if (!pool) {
        // Being stopped during this wait is a success, not an error, and has to be told apart
        // before pool_start_failure sees the error.
        if (std::holds_alternative<servers_pool::pool::StartInterrupted>(pool.error())) {
            // Ctrl-C while a cluster has no primary: an ordinary stop.
            TYRN_LOG_INFO(log_target, "Stopped while initializing connection pool");
            co_return Outcome{};
        }
        co_return Failed(pool_start_failure(std::move(pool.error())));
    }

    auto listener = runtime::spawn(
        control::control_listener_task(config.control_address, std::move(termination_tx), std::move(stats_handle)));

    auto acceptor = build_tls_acceptor(config);
    if (!acceptor) {
        co_return Failed(std::move(acceptor.error()));
    }

    // The handle is copied out of `pool`, whose actor is moved to the supervisor below. The
    // acceptor, user tables and arena are moved, as nothing here needs them again.
    auto settings = incoming_settings(
        incoming_parameters(config, std::move(*acceptor), std::move(*auth), std::move(user_databases)), pool->handle,
        std::move(*arena));
    auto context = incoming_helper::new_incoming_context(std::move(settings), std::move(shutdown_rx),
                                                         std::move(incoming_stats));
    auto incoming = runtime::spawn(
        incoming_helper::incoming_task(config.listening_address, std::move(context), std::move(reload->incoming)));

    SupervisedTasks tasks{std::move(incoming), std::move(listener), std::move(stats_actor), std::move(pool->actor)};
    co_return co_await supervise(std::move(tasks), std::move(stop_requested));
}

}  // namespace tyrn::startup
