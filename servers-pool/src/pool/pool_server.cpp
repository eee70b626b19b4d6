// Server records: their settings, their primary and replica servers.
#include "servers_pool/pool/pool_server.hpp"

#include <atomic>

namespace servers_pool::pool {

namespace {

// Builds the records that join a connection's settings to its primary and replica servers, and
// changes the replica set of an existing record. Both new_pool_server and set_replica_servers make
// servers through new_record_server, so the initial backend count and heartbeat interval come from
// the record's settings. The counter here numbers the records, and the pool keys its map by that
// number.
std::atomic<std::uint64_t> record_ids{0};

}  // namespace

server::ServerShared new_record_server(const server::Address& address, const ServerRuntimeSettings& settings) {
    return server::new_server_shared(address, settings.connection.backends.initial,
                                     settings.global.heart_beat_interval.to_nanoseconds(),
                                     server::server_name_of(address));
}

// Relaxed order is enough because only uniqueness matters; no other data is published through the
// counter. The first record gets 0, the next 1.
std::uint64_t next_pool_server_id() noexcept { return record_ids.fetch_add(1, std::memory_order_relaxed); }

ServerRuntimeSettings new_server_settings(config::GlobalServerSettings global, config::ServerConnectionCfg connection,
                                          config::tls::BackendTlsConnector tls, back_off::BackOffConfig back_off) {
    // The limiter is created first because the return statement moves global away.
    auto limiter = async_rate_limit::RateLimiter::create(global.rate_limiting.interval.to_nanoseconds(),
                                                         global.rate_limiting.allowance);
    return ServerRuntimeSettings{std::move(global), std::move(connection), std::move(tls), back_off,
                                 std::move(limiter)};
}

PoolServer new_pool_server(server::Address primary, const std::optional<ReplicaSet>& replicas,
                           ServerRuntimeSettings settings, std::optional<stats::StatsSender> stats,
                           PutBackSender put_back, cluster::UpDownSender up_down, cluster::SharedDownMarks down_marks) {
    // The servers and the two texts are derived from settings, so they must be made before
    // settings moves into the record.
    server::ServerShared primary_server = new_record_server(primary, settings);
    std::unordered_map<server::Address, server::ServerShared> replica_servers;
    if (replicas) {
        for (const auto& address : *replicas) {
            replica_servers.emplace(address, new_record_server(address, settings));
        }
    }
    auto user = server::make_shared_text(settings.connection.username);
    // Stores the effective database, the form in which a reloaded entry is later compared with
    // this record.
    auto database = server::make_shared_text(settings.connection.effective_database());
    return PoolServer{
        .id = next_pool_server_id(),
        .settings = std::move(settings),
        .user = std::move(user),
        .database = std::move(database),
        .primary = std::move(primary_server),
        .replicas = std::move(replica_servers),
        .next_replica = 0,
        .up_down = std::move(up_down),
        .down_marks = std::move(down_marks),
        .stats = std::move(stats),
        .put_back = std::move(put_back),
    };
}

// Servers at addresses that stay are carried over with their state. With replicas {A, B} and a new
// set {B, C}, B is moved across, C is created, and A remains in the old map and is released by the
// final assignment. An empty optional drops all replicas.
void set_replica_servers(PoolServer& record, const std::optional<ReplicaSet>& replicas) {
    if (!replicas && record.replicas.empty()) {
        return;
    }
    std::unordered_map<server::Address, server::ServerShared> kept;
    if (replicas) {
        for (const auto& address : *replicas) {
            auto found = record.replicas.find(address);
            if (found != record.replicas.end()) {
                kept.emplace(address, std::move(found->second));
                record.replicas.erase(found);
            } else {
                kept.emplace(address, new_record_server(address, record.settings));
            }
        }
    }
    // What is left is retired: releasing a server empties and stops it.
    record.replicas = std::move(kept);
}

}  // namespace servers_pool::pool
