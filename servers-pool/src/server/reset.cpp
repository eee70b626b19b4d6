// Returning backends to their servers, and the reset and drop tasks.
#include "servers_pool/server/reset.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include "connection/socket_options.hpp"
#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "protocol/load.hpp"
#include "protocol/readiness.hpp"
#include "protocol/writers.hpp"
#include "runtime/time.hpp"
#include "servers_pool/randomness/spread.hpp"
#include "servers_pool/server/cancel.hpp"

namespace servers_pool::server {

namespace {

constexpr const char* server_target = "servers_pool::server";
constexpr const char* instance_target = "servers_pool::server::instance";
constexpr const char* reset_target = "servers_pool::server::reset";
constexpr std::size_t reset_buffer_size = 1024;
constexpr double idle_spread = 0.2;

// Matches by configured address. The pointer leads into `record` and is null when the address
// belongs to neither the primary nor a replica, as after a switch of servers.
ServerShared* find_server(pool::PoolServer& record, const Address& address) {
    if (record.primary.address() == address) {
        return &record.primary;
    }
    auto found = record.replicas.find(address);
    return found == record.replicas.end() ? nullptr : &found->second;
}

// Cancels the running request first, so that the server does not go on working for a connection
// nobody reads. The result does not matter, as the backend closes when this coroutine ends either
// way.
boost::asio::awaitable<void> drop_too_old_backend(BackendBox backend, bool request_running) {
    if (request_running) {
        (void)co_await cancel_with_timeout(*backend, reset_time_limit, false);
    }
    TYRN_LOG_INFO(instance_target, "Dropping too old {}", *backend);
}

// One reset command and its replies, after the replies still owed; false
// closes the backend.
boost::asio::awaitable<bool> command_exchange(Backend& backend, std::vector<std::byte>& buffer,
                                              std::string_view command, std::uint64_t owed) {
    auto query = protocol::write_query_message(buffer, command);
    // The same buffer carries the command out and the replies in; this is sound because the write
    // has finished before the first load overwrites it.
    auto sent = co_await backend.stream.write_all(boost::asio::buffer(buffer.data(), *query));
    if (!sent) {
        TYRN_LOG_ERROR(reset_target, "Can't send a `{}` command to {}: {}", command, backend, sent.error());
        co_return false;
    }
    bool command_complete = false;
    for (;;) {
        auto loaded = co_await protocol::load_backend_message(backend.stream, buffer);
        if (!loaded) {
            TYRN_LOG_ERROR(reset_target, "Received invalid packet from {}: {}", backend, loaded.error());
            co_return false;
        }
        switch (loaded->kind) {
            case protocol::BackendMessageKind::CommandComplete:
                TYRN_LOG_DEBUG(reset_target, "Received 'command complete'");
                command_complete = true;
                break;
            case protocol::BackendMessageKind::ReadyForQuery: {
                // Each ready-for-query closes one exchange. With 2 owed, the first two are
                // swallowed and the third is judged as the answer to `command`. The completion
                // flag is cleared too, or a completion from an abandoned exchange would pass for
                // this one's.
                if (owed > 0) {
                    // The end of an abandoned exchange, not of the command.
                    --owed;
                    command_complete = false;
                    break;
                }
                // This is also where a failed command ends up: its error message is passed over in
                // the default branch, and the ready-for-query then arrives with no completion
                // before it.
                if (!command_complete) {
                    TYRN_LOG_WARN(reset_target, "Received ready-for-query before command-complete!");
                    co_return false;
                }
                // Guards the read of `buffer[0]`, which would otherwise be a leftover from an
                // earlier message.
                if (loaded->body_length == 0) {
                    TYRN_LOG_ERROR(reset_target, "Invalid length for ready-for-query: {}", loaded->body_length);
                    co_return false;
                }
                const auto status = std::to_integer<std::uint8_t>(buffer[0]);
                const auto readiness = protocol::parse_readiness(status);
                if (!readiness) {
                    TYRN_LOG_WARN(reset_target, "Received unknown ready status {} from {}", static_cast<char>(status),
                                  backend);
                    co_return false;
                }
                // A session still inside a transaction, open or failed, must not go to another
                // client.
                if (*readiness != protocol::Readiness::Idle) {
                    TYRN_LOG_WARN(reset_target, "Received unexpected ready status {} from {}", *readiness, backend);
                    co_return false;
                }
                co_return true;
            }
            // Results, notices and the like from abandoned exchanges or from the command itself;
            // they are read and dropped to reach the next ready-for-query.
            default:
                TYRN_LOG_DEBUG(reset_target, "Received '{}' as a response to {} command; ignoring",
                               protocol::display_text(loaded->kind), command);
                break;
        }
    }
}

// "ROLLBACK" ends what the client left open; "DISCARD ALL" then drops the
// session state it made (prepared statements, cursors, temporary tables,
// settings), which the next client would otherwise meet: its own Parse of a
// name already taken would fail. False closes the backend.
boost::asio::awaitable<bool> reset_exchange(Backend& backend, std::uint64_t owed) {
    // The socket may still be on the loop of the relay that gave it back.
    if (auto adopted = co_await connection::adopt_stream(backend.stream); !adopted) {
        // Unlike the heart beat, which lets its query find out, the reset gives up here.
        TYRN_LOG_ERROR(reset_target, "Can't move the socket of {} to the reset task: {}", backend,
                       errors::ErrorChain{adopted.error()});
        co_return false;
    }
    std::vector<std::byte> buffer(reset_buffer_size);
    TYRN_LOG_INFO(reset_target, "Resetting {}", backend);
    // The order matters: PostgreSQL refuses DISCARD ALL inside a transaction block. The owed
    // replies are passed to this first command alone; once it succeeds the stream is in step, so
    // the second one starts with none owed.
    const bool rolled_back = co_await command_exchange(backend, buffer, "ROLLBACK", owed);
    if (!rolled_back) {
        co_return false;
    }
    const bool discarded = co_await command_exchange(backend, buffer, "DISCARD ALL", 0);
    if (!discarded) {
        co_return false;
    }
    // DISCARD ALL brought every setting back to its default.
    backend.settings.clear();
    // Reached only when both commands succeeded, so the cleared record again matches the session.
    backend.settings_unknown = false;
    TYRN_LOG_DEBUG(reset_target, "Reset complete for {}", backend);
    co_return true;
}

// Brings a used backend back to a clean session and sends it to the pool actor again, this time
// with no flags set. On each early return the backend closes and the mark ends with this
// coroutine, so the connection stops being counted without further steps.
boost::asio::awaitable<void> reset_task(BackendBox boxed, bool request_running, std::uint64_t owed,
                                        pool::PutBackSender put_back, ArrivalMark mark) {
    Backend& backend = *boxed;
    if (request_running) {
        // What the abandoned exchange still owes must be known, or the next
        // borrower could read its replies.
        if (owed == 0) {
            TYRN_LOG_WARN(instance_target, "Dropping {} since the replies it still owes are unknown", backend);
            co_return;
        }
        // Comes before the reset, because ROLLBACK would otherwise wait behind the request that is
        // still running.
        if (!co_await cancel_with_timeout(backend, reset_time_limit, true)) {
            TYRN_LOG_WARN(instance_target, "Dropping {} since a request it runs can't be cancelled", backend);
            co_return;
        }
    }
    // The owed count is used only with a running request; without one, the first ready-for-query
    // is taken as the answer to ROLLBACK.
    if (!co_await reset_backend(backend, request_running ? owed : 0)) {
        co_return;  // the backend is closed
    }
    pool::PutBackend clean{std::move(boxed), false, false, 0, false};
    // Still counted until the actor has placed it.
    clean.arrival = std::move(mark);
    (void)put_back.send(std::move(clean));
}

}  // namespace

// One deadline covers moving the socket and both commands together. A failure at or after it is
// logged as a time-out; an earlier one has already been logged where it happened. On false the
// stream may stand in the middle of a reply, so the caller has to drop the backend.
boost::asio::awaitable<bool> reset_backend(Backend& backend, std::uint64_t owed_ready_for_query) {
    const auto deadline = runtime::Clock::now() + reset_time_limit;
    auto bounded = co_await runtime::timeout_at(deadline, reset_exchange(backend, owed_ready_for_query));
    if (!bounded || (!*bounded && runtime::Clock::now() >= deadline)) {
        TYRN_LOG_ERROR(reset_target, "Reset of {} did not complete within {}s", backend, reset_time_limit.count());
        co_return false;
    }
    co_return *bounded;
}

// Decides where a returned backend goes: closed, dropped as expired, sent through a reset, or
// queued as idle. `put` owns the backend, so each return that has not moved it on closes the
// connection.
void return_backend(pool::PoolServer& record, pool::PutBackend put) {
    Backend& backend = *put.backend;
    ServerShared* server = find_server(record, backend.address);
    if (server == nullptr) {
        TYRN_LOG_DEBUG(server_target, "Dropping connection made before the server switch");
        return;
    }
    if (!record.put_back) {
        return;  // the server is disabled
    }
    TYRN_LOG_DEBUG(instance_target, "Returning a {} back to the pool", backend);
    // Done before the choices below, so that the running set and the gauge are right for a backend
    // about to be closed as well.
    const std::size_t in_use = remove_running_backend(*server->state(), backend.id);
    metrics_collector::metric_set(server->in_use_gauge(), in_use);
    if (put.close) {
        // Chooses the log text only; the backend is closed in both cases.
        if (backend.up_down.is_down()) {
            TYRN_LOG_DEBUG(instance_target, "Dropping {} since its server was reported down", backend);
        } else {
            TYRN_LOG_DEBUG(instance_target, "Dropping {} since the relay cannot tell where its stream stands", backend);
        }
        return;
    }
    mark_backend_waiting(backend);
    // Tested before the reset, which would be wasted on a connection about to be dropped.
    if (backend_expired(backend)) {
        runtime::spawn(drop_too_old_backend(std::move(put.backend), put.request_running));  // detached
        return;
    }
    if (put.needs_reset || put.request_running) {
        TYRN_LOG_DEBUG(instance_target, "Spawning backend reset task");
        // The backend has left the running set and is not yet idle. The mark, made before the task
        // is spawned, keeps it counted in between, so that no extra connection is opened in its
        // place.
        ArrivalMark mark(server->state());
        runtime::spawn(reset_task(std::move(put.backend), put.request_running, put.owed_ready_for_query,
                                  *record.put_back, std::move(mark)));
        return;
    }
    const auto timeout = record.settings.global.inactive_timeout.to_nanoseconds();
    // Spread anew at each return, so that backends given back together do not expire together; a
    // huge time-out stops at the far future instead of overflowing.
    const Instant expiration = runtime::saturating_add(Clock::now(), randomness::spread(timeout, idle_spread));
    TYRN_LOG_DEBUG(instance_target, "Adding {} to the pool (expiration = {})", backend,
                   expiration.time_since_epoch().count());
    // Set before the handover, since once queued the backend can be taken by another task.
    backend.idle_expiration = expiration;
    add_idle_backend(server->state(), std::move(put.backend));
}

}  // namespace servers_pool::server
