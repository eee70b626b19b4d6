#pragma once
// The pool's record of one connection entry (`PoolServer`): the settings it
// runs with, the shared state of its primary server and of its replica
// servers (load-balancer mode), and the senders its backends report through.
//
//   PoolServer record = new_pool_server(primary, replicas, new_server_settings(...), stats, put_back, up_down);
//   set_replica_servers(record, new_set);   // keeps the servers that stay, retires the others
//
// Only the pool start-up and the pool actor touch a record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "async_rate_limit/rate_limiter.hpp"
#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/cluster/up_down.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/config/tls_connector.hpp"
#include "servers_pool/pool/backend_request.hpp"
#include "servers_pool/server/shared.hpp"
#include "stats/stats.hpp"

namespace servers_pool::pool {

using ReplicaSet = std::unordered_set<server::Address>;

struct ServerRuntimeSettings {
    config::GlobalServerSettings global;
    config::ServerConnectionCfg connection;
    config::tls::BackendTlsConnector tls;
    back_off::BackOffConfig back_off;
    // This record's own: two records never share a limiter.
    async_rate_limit::RateLimiter rate_limiter;
};

ServerRuntimeSettings new_server_settings(config::GlobalServerSettings global, config::ServerConnectionCfg connection,
                                          config::tls::BackendTlsConnector tls, back_off::BackOffConfig back_off);

struct PoolServer {
    std::uint64_t id = 0;
    ServerRuntimeSettings settings;
    // The entry's user name and database (the user name when it sets none),
    // shared with every backend of the record.
    SharedText user;
    SharedText database;
    server::ServerShared primary;
    std::unordered_map<server::Address, server::ServerShared> replicas;
    std::uint64_t next_replica = 0;
    cluster::UpDownSender up_down;
    cluster::SharedDownMarks down_marks;  // the pool's, given to every reporter of the record
    std::optional<stats::StatsSender> stats;
    // Absent while the server is disabled or being switched over.
    std::optional<PutBackSender> put_back;
    // Set once a request of the record waited, at the actor or in a lane:
    // the record is then counted in "tyrn.queue", once, whichever server is
    // its primary.
    std::shared_ptr<std::atomic<bool>> ever_queued = std::make_shared<std::atomic<bool>>(false);
};

PoolServer new_pool_server(server::Address primary, const std::optional<ReplicaSet>& replicas,
                           ServerRuntimeSettings settings, std::optional<stats::StatsSender> stats,
                           PutBackSender put_back, cluster::UpDownSender up_down,
                           cluster::SharedDownMarks down_marks = nullptr);

// A new server for `address` with the record's settings: new shared state
// and its "{}.in_use" gauge. Opens nothing.
server::ServerShared new_record_server(const server::Address& address, const ServerRuntimeSettings& settings);

// Servers of addresses that stay are kept as they are, new addresses get new
// servers, the others are retired (emptied and stopped). Opens nothing.
void set_replica_servers(PoolServer& record, const std::optional<ReplicaSet>& replicas);

// The record's key, as log lines show it: user name and database.
inline const std::string& record_user(const PoolServer& record) { return *record.user; }
inline const std::string& record_database(const PoolServer& record) { return *record.database; }

// The next record id of the process: 0 first.
std::uint64_t next_pool_server_id() noexcept;

}  // namespace servers_pool::pool
