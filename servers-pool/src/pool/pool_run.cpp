#include "servers_pool/pool/pool_run.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "logging/logger.hpp"
#include "runtime/select.hpp"
#include "servers_pool/config/tls_connector.hpp"

namespace servers_pool::pool {

namespace {

constexpr const char* log_target = "servers_pool::pool";

struct ActorState {
    config::ServerConfig server;
    back_off::BackOffConfig back_off;
    std::shared_ptr<std::atomic<bool>> available;
    ShutdownReceiver shutdown;
    runtime::mpsc::Receiver<ServersSettingsUpdate> settings_updates;
};

// Serves until the shutdown watch fires or closes. With no backends yet the
// pool has nothing in use, so it counts as available throughout.
boost::asio::awaitable<PoolActorResult> pool_actor(ActorState state) {
    state.available->store(true, std::memory_order_relaxed);
    bool settings_open = true;
    for (;;) {
        if (!settings_open) {
            co_await state.shutdown.changed();
            break;
        }
        auto event = co_await runtime::select(state.shutdown, state.settings_updates);
        if (event.index() == 0) {
            break;
        }
        std::optional<ServersSettingsUpdate> update = std::move(std::get<1>(event));
        if (!update) {
            settings_open = false;
            continue;
        }
        state.server = std::move(update->server);
        state.back_off = update->back_off;
        TYRN_LOG_DEBUG(log_target, "Servers settings updated");
    }
    TYRN_LOG_INFO(log_target, "Aborting");
    TYRN_LOG_INFO(log_target, "Disabling all the servers and do not accept any requests for backends anymore");
    co_return PoolActorResult{};
}

}  // namespace

boost::asio::awaitable<errors::Result<PoolStarted, PoolStartError>> servers_pool_run(
    config::ServerConfig server, back_off::BackOffConfig back_off, ShutdownReceiver shutdown,
    runtime::mpsc::Receiver<ServersSettingsUpdate> settings_updates, bool load_balancer) {
    using Failed = std::unexpected<PoolStartError>;

    const auto* primary = std::get_if<server::Address>(&server.global.cluster);
    if (primary == nullptr) {
        const char* kind = std::holds_alternative<config::PatroniCluster>(server.global.cluster) ? "patroni" : "vintrel";
        co_return Failed(ClusterUnavailable::not_built(kind));
    }
    TYRN_LOG_INFO(log_target, "master node is {}", *primary);
    if (load_balancer) {
        TYRN_LOG_INFO(log_target, "load balancer mode on. replica list: {}", "None");
    }

    // Built now so that unusable TLS files stop start-up; backends will use them.
    auto global_tls = config::tls::build_tls_connector(server.global.tls_client);
    if (!global_tls) {
        co_return Failed(PoolSetupError::global_tls(std::move(global_tls.error())));
    }
    for (const auto& entry : server.connections) {
        if (!entry.tls_client) {
            continue;
        }
        auto connector = config::tls::build_tls_connector(*entry.tls_client);
        if (!connector) {
            co_return Failed(PoolSetupError::connection_tls(entry.username, entry.database,
                                                            std::move(connector.error())));
        }
    }

    PoolHandle handle;
    ActorState state{std::move(server), back_off, handle.availability_flag(), std::move(shutdown),
                     std::move(settings_updates)};
    auto actor = runtime::spawn(pool_actor(std::move(state)));
    PoolStarted started{std::move(handle), std::move(actor)};
    co_return started;
}

}  // namespace servers_pool::pool
