// Applying a reloaded `server` record to the running pool.
#include <unordered_set>

#include "logging/logger.hpp"
#include "pool_state.hpp"
#include "servers_pool/server/instance.hpp"

namespace servers_pool::pool {

namespace {

// Brings the running pool in line with a reloaded configuration. Entries are matched to records by
// user and effective database: a match is updated in place or rebuilt, an unmatched entry gets a
// new record, and a record without an entry is disabled. Cluster settings come next, and the
// surviving records then take over the shared settings, TLS connectors and replica set. Starting
// instances is left to the end, where a due switch-over takes its place.
constexpr const char* log_target = "servers_pool::pool";
constexpr const char* settings_target = "servers_pool::server::settings";

// record.database was itself made from effective_database(), so both sides are compared in the
// same form.
bool same_key(const PoolServer& record, const config::ServerConnectionCfg& entry) {
    return record.settings.connection.username == entry.username && *record.database == entry.effective_database();
}

// Keeping a record needs the same password and options; everything else of
// the entry is taken over in place.
bool keeps_backends(const PoolServer& record, const config::ServerConnectionCfg& entry) {
    return record.settings.connection.password == entry.password && record.settings.connection.options == entry.options;
}

void update_server_settings(PoolServer& record, config::ServerConnectionCfg entry) {
    TYRN_LOG_INFO(settings_target, "Updating connection configuration for user {}, db {}", entry.username,
                  entry.effective_database());
    // The record's user and database texts need no refresh, since same_key has already found them
    // equal to the entry's.
    record.settings.connection = std::move(entry);
}

}  // namespace

boost::asio::awaitable<void> apply_pool_settings(PoolState& state, ServersSettingsUpdate update) {
    // Stored first because the steps below read the load balancer mode and global settings back
    // from the state when they build records.
    state.load_balancer = update.load_balancer;
    state.back_off = update.back_off;
    state.server = update.server.global;

    std::unordered_set<std::uint64_t> built;
    for (const auto& entry : update.server.connections) {
        auto found = state.servers.end();
        // The map is keyed by record id, so finding a user and database takes a scan.
        for (auto it = state.servers.begin(); it != state.servers.end(); ++it) {
            if (same_key(it->second, entry)) {
                found = it;
                break;
            }
        }
        if (found != state.servers.end()) {
            // A kept record retains its id and servers and stays out of built, so the start loop
            // at the end passes over it.
            if (keeps_backends(found->second, entry)) {
                update_server_settings(found->second, entry);
                continue;
            }
            TYRN_LOG_INFO(log_target, "Connections to user {}, db {} will be re-established", entry.username,
                          entry.effective_database());
            // Moved out before the erase, which would destroy it in place. Control then falls
            // through to the code for new entries, so the replacement gets a fresh id.
            PoolServer rebuilt = std::move(found->second);
            state.servers.erase(found);
            disable_server(std::move(rebuilt));
        }
        auto settings = new_server_settings(state.server, entry, update.tls.connector_for(entry), update.back_off);
        std::optional<ReplicaSet> replicas;
        if (state.load_balancer) {
            replicas = cluster::build_replica_set(state.cluster);
        }
        PoolServer record = new_pool_server(state.primary_address, replicas, std::move(settings), state.stats,
                                            state.put_back, state.up_down, state.down_marks);
        const std::uint64_t id = record.id;
        // Only noted here, not started: the cluster settings applied below may call for a
        // switch-over or change the replicas.
        built.insert(id);
        state.servers.emplace(id, std::move(record));
    }

    // Ids are collected first because erasing inside the range loop would invalidate its iterator.
    // Records built above match their own entry and so are not collected.
    std::unordered_set<std::uint64_t> removed;
    for (const auto& [id, record] : state.servers) {
        bool listed = false;
        for (const auto& entry : update.server.connections) {
            listed = listed || same_key(record, entry);
        }
        if (!listed) {
            removed.insert(id);
        }
    }
    for (const std::uint64_t id : removed) {
        // The lookup cannot miss: the ids came from this map, each occurs once, and nothing else
        // is erased in between.
        auto found = state.servers.find(id);
        PoolServer record = std::move(found->second);
        state.servers.erase(found);
        TYRN_LOG_INFO(log_target, "Removing connection user {}, db {}", *record.user, *record.database);
        disable_server(std::move(record));
    }

    // Must precede the replica set below, which is built from the updated cluster.
    const bool switch_due = cluster::apply_cluster_settings(state.cluster, update.server.global.cluster,
                                                            state.back_off);

    // Built once for all records. With load balancing off it stays empty, and set_replica_servers
    // then removes the replicas a record still has.
    std::optional<ReplicaSet> replicas;
    if (state.load_balancer) {
        replicas = cluster::build_replica_set(state.cluster);
    }
    for (auto& [id, record] : state.servers) {
        // Each record holds its own copy of the global settings, so the new values have to be
        // written into every one.
        auto& settings = record.settings.global;
        settings.inactive_timeout = state.server.inactive_timeout;
        settings.check_interval = state.server.check_interval;
        settings.lifetime = state.server.lifetime;
        settings.heart_beat_interval = state.server.heart_beat_interval;
        settings.host_resolution_timeout = state.server.host_resolution_timeout;
        settings.rate_limiting = state.server.rate_limiting;
        record.settings.back_off = update.back_off;
        // No entry is at hand in this loop, so the connector is looked up by the record's own user
        // and database.
        config::tls::replace_tls_connector(record.settings.tls,
                                           update.tls.connector_for(ConnectionKey{*record.user, *record.database}));
        set_replica_servers(record, replicas);
        TYRN_LOG_INFO(log_target, "Applied new connection parameters for user {}, db {}", *record.user,
                      *record.database);
    }

    // A due switch replaces the start loop below; the new records are in the state by now, so
    // switch_over can see them.
    if (switch_due) {
        co_await switch_over(state);
        co_return;
    }
    for (const std::uint64_t id : built) {
        auto found = state.servers.find(id);
        // An id can be gone when two entries share a key but differ in password. If the first
        // builds record 7, the second replaces it with record 8, and built holds both while the
        // map holds only 8.
        if (found == state.servers.end()) {
            continue;
        }
        PoolServer& record = found->second;
        co_await server::start_new_instance(record, record.primary);
        for (const auto& [address, replica] : record.replicas) {
            co_await server::start_new_instance(record, replica);
        }
    }
}

}  // namespace servers_pool::pool
