#pragma once
// Opening backends in batches. A run for one server address resolves it once,
// registers each new backend with the statistics, and starts one establishing
// task per backend; it returns as soon as they are started. Finished backends
// reach the pool actor through the put-back channel.
//
//   co_await start_new_instance(record, record.primary);           // up to `initial`
//   co_await start_instance_connections(record, server, wanted);   // kept in [min, max]
//   co_await add_server_connections(record, read_write, read_only); // spread over replicas
//
// Log target servers_pool::server::instance.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "servers_pool/pool/pool_server.hpp"

namespace servers_pool::server {

// How many connections `start_instance_connections` asks a run for, given
// the server's current total C, the wanted count W and the entry's limits:
// min(max(C + W, min), max) - C, or 0.
std::uint64_t connections_to_start(std::uint64_t current, std::uint64_t wanted, std::uint64_t min, std::uint64_t max);

// The share each replica is asked for: max(read_only / replicas, 1).
std::uint64_t replica_share(std::uint64_t read_only, std::uint64_t replicas);

boost::asio::awaitable<void> server_instance_run(const pool::PoolServer& record, const ServerShared& server,
                                                 std::uint64_t count);

boost::asio::awaitable<std::uint64_t> start_instance_connections(const pool::PoolServer& record,
                                                                 const ServerShared& server, std::uint64_t wanted);

boost::asio::awaitable<void> start_new_instance(const pool::PoolServer& record, const ServerShared& server);

boost::asio::awaitable<std::uint64_t> add_server_connections(pool::PoolServer& record, std::uint64_t read_write,
                                                             std::uint64_t read_only);

}  // namespace servers_pool::server
