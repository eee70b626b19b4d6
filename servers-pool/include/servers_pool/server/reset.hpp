#pragma once
// What becomes of a backend that reaches the pool actor: dropped (made before
// a switch-over, its server disabled, reported down, or too old), reset with
// "ROLLBACK" and "DISCARD ALL" first, or put straight back into its server's
// idle queue.
//
//   return_backend(record, std::move(put));   // in the pool actor; never waits
//
// The reset task cancels a running request first, reads every reply of the
// abandoned exchange, then runs "ROLLBACK" and "DISCARD ALL" (the session
// state a client made must not meet the next one) and sends the clean backend back
// through the put-back channel. Log targets servers_pool::server,
// servers_pool::server::instance, servers_pool::server::reset.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "servers_pool/pool/pool_server.hpp"

namespace servers_pool::server {

// The cancel limit of the reset and drop tasks, and the bound on the whole
// reset exchange.
inline constexpr std::chrono::seconds reset_time_limit{10};

void return_backend(pool::PoolServer& record, pool::PutBackend put);

// Reads what `owed_ready_for_query` abandoned replies still bring, then sends
// "ROLLBACK", then "DISCARD ALL", each time reading its CommandComplete and
// ReadyForQuery 'I'. False when the backend must be closed.
boost::asio::awaitable<bool> reset_backend(Backend& backend, std::uint64_t owed_ready_for_query);

}  // namespace servers_pool::server
