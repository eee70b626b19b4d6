// The pool actor: backend requests, put-backs, the tick, up/down reports,
// settings updates, cluster events and the shutdown sequence.
#include "pool_state.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "servers_pool/duration_text.hpp"
#include "servers_pool/server/cancel.hpp"
#include "servers_pool/server/instance.hpp"
#include "servers_pool/server/reset.hpp"

namespace servers_pool::pool {

namespace {

constexpr const char* log_target = "servers_pool::pool";
constexpr const char* server_target = "servers_pool::server";
constexpr auto tick_period = std::chrono::seconds(15);
constexpr auto shutdown_cancel_limit = std::chrono::seconds(1);
// Messages handled from the channels between two waits, so that a busy
// actor still looks at its other sources.
constexpr std::size_t drain_limit = 512;

struct Loop {
    bool serve_pending = false;
    bool stop = false;
    // Records that closed a backend: requests waiting in their lane get a
    // new one at once instead of at the next tick.
    std::vector<std::uint64_t> refill;
};

PoolServer* find_record(PoolState& state, const std::string& user, const std::string& database) {
    for (auto& [id, record] : state.servers) {
        if (*record.user == user && *record.database == database) {
            return &record;
        }
    }
    return nullptr;
}

void answer(PoolServer& record, runtime::oneshot::Sender<BackendReply>& reply, ObtainedBackend obtained, bool direct) {
    auto sent = reply.send(BackendReply(std::move(obtained)));
    if (sent) {
        if (direct) TYRN_LOG_DEBUG(log_target, "Backend sent to the requester");
        return;
    }
    // The requester stopped waiting: the backend goes back unreset.
    if (direct) TYRN_LOG_WARN(log_target, "Unable to send a backend to the requester");
    ObtainedBackend returned = std::move(*sent.error());
    server::return_backend(record, PutBackend{std::move(returned.backend), false, false, 0, false});
}

void set_queue_gauge(PoolState& state, std::uint64_t value) {
    metrics_collector::metric_set(state.queue_metric, value);
}

// A request that found no idle backend, counted waiting at its primary: it
// asks for a connection and joins its server's queue.
struct Missed {
    std::uint64_t record_id;
    bool read_only;
    BackendRequest request;
};

// Answers the request when that needs no wait: no connection entry for the
// pair, or an idle backend. What is left is the missed request.
std::optional<Missed> try_serve_request(PoolState& state, BackendRequest request) {
    PoolServer* record = find_record(state, *request.user, *request.database);
    if (record == nullptr) {
        TYRN_LOG_DEBUG(log_target, "No backend for user {}, db {}", *request.user, *request.database);
        NoBackendForUserDb missing(request.user, request.database);
        (void)request.reply.send(BackendReply(std::unexpected(std::move(missing))));
        return std::nullopt;
    }
    const bool read_only = is_read_only_request(state, request.kind);
    if (auto obtained = get_server_backend(*record, request.abort_handle, read_only, server::TakeFor::NewRequest,
                                           request.near)) {
        answer(*record, request.reply, std::move(*obtained), true);
        return std::nullopt;
    }
    return Missed{record->id, read_only, std::move(request)};
}

boost::asio::awaitable<void> queue_request(PoolState& state, Missed missed) {
    TYRN_LOG_DEBUG(log_target, "No free backends at the moment");
    auto found = state.servers.find(missed.record_id);
    if (found != state.servers.end()) {
        co_await server::add_server_connections(found->second, missed.read_only ? 0 : 1, missed.read_only ? 1 : 0);
    }
    BackendRequest& request = missed.request;
    PendingRequest pending{missed.read_only,
                           std::move(request.user),
                           std::move(request.database),
                           std::move(request.abort_handle),
                           std::move(request.reply),
                           request.near};
    if (found == state.servers.end()) {
        state.pending[missed.record_id].push_back(std::move(pending));
        co_return;
    }
    // While its lane is open the record's requests wait there.
    PoolServer& record = found->second;
    server::LaneJoin joined = server::join_lane(record.primary.state(), std::move(pending), true);
    if (joined.backend) {
        ObtainedBackend obtained{std::move(joined.backend), BackendRole::Master, joined.request->read_only,
                                 record.primary.state()};
        answer(record, joined.request->reply, std::move(obtained), false);
    } else if (joined.request) {
        state.pending[missed.record_id].push_back(std::move(*joined.request));
        set_queue_gauge(state, server::note_queue(*record.primary.state()));
    }
}

boost::asio::awaitable<void> handle_request(PoolState& state, BackendRequest request) {
    if (auto missed = try_serve_request(state, std::move(request))) {
        co_await queue_request(state, std::move(*missed));
    }
}

void handle_put_back(PoolState& state, PutBackend put, Loop& loop) {
    if (!state.server_version && put.backend->server_version) {
        state.server_version = put.backend->server_version;
        (void)state.server_version_watch.send(state.server_version);
        state.version_known->store(true, std::memory_order_relaxed);
    }
    state.available->store(true, std::memory_order_relaxed);
    const std::uint64_t id = put.backend->server_id;
    auto found = state.servers.find(id);
    if (found == state.servers.end()) {
        TYRN_LOG_ERROR(log_target, "Received a request to put a backend from an unknown {}",
                       server::BackendDescription::of(*put.backend));
        return;
    }
    const bool closed = put.close;
    server::return_backend(found->second, std::move(put));
    if (closed) {
        loop.refill.push_back(id);
    }
    auto queue = state.pending.find(id);
    if (queue != state.pending.end() && !queue->second.empty()) {
        loop.serve_pending = true;
    }
}

// Opens backends, up to the record's max, for the requests waiting in the
// lanes of records that closed one.
boost::asio::awaitable<void> refill_lanes(PoolState& state, std::vector<std::uint64_t> records) {
    for (const std::uint64_t id : records) {
        auto found = state.servers.find(id);
        if (found == state.servers.end()) {
            continue;
        }
        const std::uint64_t waiting = server::lane_waiting(*found->second.primary.state());
        if (waiting > 0) {
            co_await server::add_server_connections(found->second, waiting, 0);
        }
    }
}

void serve_pending(PoolState& state) {
    for (auto& [id, queue] : state.pending) {
        if (queue.empty()) {
            continue;
        }
        auto found = state.servers.find(id);
        if (found == state.servers.end()) {
            TYRN_LOG_DEBUG(log_target, "The server #{} is gone", id);
            queue.clear();
            continue;
        }
        PoolServer& record = found->second;
        while (!queue.empty()) {
            PendingRequest& front = queue.front();
            if (front.reply.is_closed()) {
                server::remove_waiting(*record.primary.state());
                queue.pop_front();
                continue;
            }
            auto obtained = get_server_backend(record, front.abort_handle, front.read_only, server::TakeFor::Waiter,
                                               front.near);
            if (!obtained) {
                break;
            }
            answer(record, front.reply, std::move(*obtained), false);
            queue.pop_front();
        }
    }
}

boost::asio::awaitable<void> tick(PoolState& state) {
    std::uint64_t total = 0;
    bool any_available = false;
    for (auto& [id, record] : state.servers) {
        std::uint64_t waiting = 0;
        std::uint64_t read_only = 0;
        if (auto queue = state.pending.find(id); queue != state.pending.end()) {
            waiting = queue->second.size();
            for (const auto& request : queue->second) {
                read_only += request.read_only ? 1 : 0;
            }
        }
        // A lane is open only for a record without replicas, where the kind
        // of a request does not choose the server.
        waiting += server::lane_waiting(*record.primary.state());
        total += waiting;
        co_await server::add_server_connections(record, waiting - read_only, read_only);
        if (!any_available) {
            any_available = server_available(record);
        }
    }
    set_queue_gauge(state, total);
    state.available->store(any_available, std::memory_order_relaxed);
}

boost::asio::awaitable<void> shutdown_sequence(PoolState& state) {
    state.stopping = true;
    state.down_marks->held.store(true);  // every Up is sent from now on, and warns once the channel is gone
    close_lanes(state);
    TYRN_LOG_INFO(log_target, "Disabling all the servers and do not accept any requests for backends anymore");
    state.requests.close();
    while (state.requests.try_recv()) {
        // Dropped: their requesters see Unavailable.
    }
    state.pending.clear();
    for (auto& [id, record] : state.servers) {
        record.put_back.reset();
        server::shutdown_server_shared(*record.primary.state());
        for (auto& [address, replica] : record.replicas) {
            server::shutdown_server_shared(*replica.state());
        }
    }
    state.put_backs.close();
    for (;;) {
        auto put = state.put_backs.try_recv();
        if (!put) {
            break;
        }
        if (put->request_running) {
            (void)co_await server::cancel_with_timeout(*put->backend, shutdown_cancel_limit, false);
        }
    }
}

boost::asio::awaitable<void> handle_cluster_event(PoolState& state, cluster::ClusterEvent event) {
    if (std::holds_alternative<cluster::MasterDown>(event)) {
        TYRN_LOG_WARN(log_target, "Server {} detected to went down", state.primary_address);
        co_await switch_over(state);
    } else if (std::holds_alternative<cluster::Terminated>(event)) {
        TYRN_LOG_ERROR(log_target, "cluster was terminated. reinitialization...");
        // A vintrel cluster is joined beside the actor, which serves
        // requests meanwhile from the servers it has; its Joined event
        // brings the switch-over.
        if (cluster::reinit_cluster(state.cluster, state.server.cluster, state.back_off)) {
            co_await switch_over(state);
        }
    } else if (std::holds_alternative<cluster::Joined>(event)) {
        co_await switch_over(state);
    } else if (auto* failed = std::get_if<cluster::JoinFailed>(&event)) {
        TYRN_LOG_ERROR(log_target, "error reinitializating cluster: {}", errors::ErrorChain{failed->error});
        TYRN_LOG_WARN(log_target, "joining the cluster again in {}", debug_duration(failed->retry_in));
    } else if (auto* updated = std::get_if<cluster::ReplicasUpdated>(&event)) {
        if (!state.load_balancer) {
            co_return;
        }
        std::string listed;
        for (const auto& address : updated->replicas) {
            listed += listed.empty() ? "" : ", ";
            listed += address.debug_text();
        }
        TYRN_LOG_INFO(log_target, "replicas list updated: {{{}}}", listed);
        for (auto& [id, record] : state.servers) {
            set_replica_servers(record, updated->replicas);
        }
        sync_lanes(state, true);
    }
}

// Handles what is already queued on the request and put-back channels
// without suspending; requests that must wait for a connection are left in
// `missed`, in arrival order, already counted waiting.
void drain(PoolState& state, Loop& loop, std::vector<Missed>& missed) {
    for (std::size_t handled = 0; handled < drain_limit;) {
        bool any = false;
        if (auto put = state.put_backs.try_recv()) {
            handle_put_back(state, std::move(*put), loop);
            any = true;
            ++handled;
        }
        if (loop.serve_pending) {
            loop.serve_pending = false;
            serve_pending(state);
        }
        if (auto request = state.requests.try_recv()) {
            if (auto left = try_serve_request(state, std::move(*request))) {
                missed.push_back(std::move(*left));
            }
            any = true;
            ++handled;
        }
        if (!any) {
            return;
        }
    }
}

}  // namespace

bool is_read_only_request(const PoolState& state, BackendRequestKind kind) {
    return cluster::is_read_only_request(state.cluster, kind);
}

std::optional<ObtainedBackend> get_server_backend(PoolServer& record, runtime::AbortHandle& abort_handle,
                                                  bool read_only, server::TakeFor taker, server::Loop near) {
    if (read_only && !record.replicas.empty()) {
        const std::size_t count = record.replicas.size();
        for (std::size_t attempt = 0; attempt < count; ++attempt) {
            const std::uint64_t position = record.next_replica++ % count;
            auto it = record.replicas.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(position));
            server::ServerShared& replica = it->second;
            if (replica.down) {
                TYRN_LOG_DEBUG(server_target, "skip down address {}", replica.address().debug_text());
                continue;
            }
            if (auto backend = server::take_idle_backend(replica, abort_handle, server::TakeFor::Taker, near)) {
                if (taker == server::TakeFor::Waiter) {
                    server::remove_waiting(*record.primary.state());
                }
                return ObtainedBackend{std::move(backend), BackendRole::Replica, read_only, nullptr};
            }
        }
    }
    if (record.primary.down) {
        TYRN_LOG_DEBUG(server_target, "master is down, skip");
        if (taker == server::TakeFor::NewRequest) {
            server::add_waiting(*record.primary.state());
        }
        return std::nullopt;
    }
    if (auto backend = server::take_idle_backend(record.primary, abort_handle, taker, near)) {
        return ObtainedBackend{std::move(backend), BackendRole::Master, read_only, record.primary.state()};
    }
    return std::nullopt;
}

void sync_lanes(PoolState& state, bool publish) {
    auto directory = publish ? std::make_shared<LaneDirectory>() : nullptr;
    for (auto& [id, record] : state.servers) {
        server::LaneSettings lane{
            .open = !state.stopping && record.put_back && record.replicas.empty() && !record.primary.down,
            .max = record.settings.connection.backends.max,
            .inactive_timeout = record.settings.global.inactive_timeout.to_nanoseconds(),
            .available = state.available,
            .version_known = state.version_known,
            .queues = state.queues,
            .queue_gauge = state.queue_metric,
            .ever_queued = record.ever_queued,
        };
        server::set_lane(record.primary, lane, state.pending[id]);
        if (directory) {
            directory->entries.push_back(LaneEntry{record.user, record.database, record.primary.state()});
        }
    }
    if (directory) {
        state.lanes->publish(std::move(directory));
    }
}

void close_lanes(PoolState& state) {
    for (auto& [id, record] : state.servers) {
        // The lane's waiters are newer than any request the actor holds.
        auto waiters = server::close_lane(*record.primary.state());
        auto& queue = state.pending[id];
        for (auto& waiter : waiters) {
            queue.push_back(std::move(waiter));
        }
    }
}

bool server_available(const PoolServer& record) {
    auto& state = *record.primary.state();
    std::size_t running = 0;
    {
        std::lock_guard lock(state.running_lock);
        running = state.running.size();
    }
    std::lock_guard lock(state.idle_lock);
    return running == 0 || !state.idle.empty() || state.checking.load(std::memory_order_relaxed) != 0;
}

namespace {

// Whether some server of the pool is marked down.
bool holds_down(const PoolState& state) {
    for (const auto& [id, record] : state.servers) {
        if (record.primary.down) {
            return true;
        }
        for (const auto& [address, replica] : record.replicas) {
            if (replica.down) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void find_servers_by_address(PoolState& state, const cluster::UpDownReport& report) {
    const bool down = report.state == cluster::UpDownState::Down;
    bool changed = false;
    for (auto& [id, record] : state.servers) {
        if (record.primary.address() == report.address) {
            if (record.primary.down != down) {
                TYRN_LOG_DEBUG(log_target, "Primary of user {}, db {} marked {}", *record.user, *record.database,
                               down ? "down" : "up");
                changed = true;
            }
            record.primary.down = down;
        }
        if (auto found = record.replicas.find(report.address); found != record.replicas.end()) {
            found->second.down = down;
        }
    }
    if (changed) {
        sync_lanes(state, false);
    }
    // Held before the Down is uncounted, so that a reporter never sees
    // neither while the address is down.
    state.down_marks->held.store(holds_down(state));
    if (report.counted) {
        state.down_marks->on_the_way.fetch_sub(1);
    }
}

void disable_server(PoolServer record) {
    record.stats.reset();
    server::drop_server_backends(record.primary);
    record.primary.state()->stopped.store(true, std::memory_order_relaxed);
    for (auto& [address, replica] : record.replicas) {
        server::drop_server_backends(replica);
        replica.state()->stopped.store(true, std::memory_order_relaxed);
    }
    record.put_back.reset();
}

// Points the record's primary at `primary`: in place, emptying it, or in
// load-balancer mode by swapping in the replica server of that address (a
// new server when there is none) and keeping the old primary as a replica.
void move_primary(PoolServer& record, const server::Address& primary) {
    if (record.replicas.empty()) {
        record.primary.replace_owned_record(primary);
        server::drop_server_backends(record.primary);
        return;
    }
    auto promoted = record.replicas.extract(primary);
    server::ServerShared next = promoted.empty() ? new_record_server(primary, record.settings)
                                                 : std::move(promoted.mapped());
    server::Address old_address = record.primary.address();
    server::ServerShared old = std::move(record.primary);
    record.primary = std::move(next);
    record.replicas.emplace(std::move(old_address), std::move(old));
}

boost::asio::awaitable<void> switch_over(PoolState& state) {
    TYRN_LOG_INFO(log_target, "Starting a switch over");
    // Requesters go through the actor until every record has moved.
    close_lanes(state);
    auto found = co_await cluster::find_primary_until(state.cluster, state.shutdown);
    if (!found) {
        // The actor's next select sees the stop; the records stay as they are.
        TYRN_LOG_INFO(log_target, "Switch over given up: the pool is stopping");
        co_return;
    }
    if (!*found) {
        // The vintrel side ended before it named a primary: the records stay
        // as they are, and the closed watches bring the next join.
        TYRN_LOG_WARN(log_target, "Switch over given up: {}", found->error().message());
        sync_lanes(state, true);
        co_return;
    }
    server::Address primary = std::move(**found);
    cluster::mark_replicas_stale(state.cluster);
    if (!(state.primary_address == primary)) {
        state.server_version = nullptr;
        state.version_known->store(false, std::memory_order_relaxed);
        state.primary_address = primary;
    }
    for (auto& [id, record] : state.servers) {
        // Idle, running and being established.
        const std::uint64_t held = server::server_counts(record.primary);
        // Found where it runs, a server keeps every backend and opens
        // nothing; only one that has none yet (built by a settings update)
        // is started.
        if (record.primary.address() == primary && held > 0) {
            TYRN_LOG_DEBUG(server_target, "Staying at {}", primary);
            continue;
        }
        std::optional<PutBackSender> put_back = std::move(record.put_back);
        record.put_back.reset();
        if (!(record.primary.address() == primary)) {
            move_primary(record, primary);
        }
        TYRN_LOG_DEBUG(server_target, "Switching to {}", primary);
        const std::uint64_t count = std::max(held, record.settings.connection.backends.initial);
        record.put_back = std::move(put_back);
        const std::uint64_t enqueued = co_await server::add_server_connections(record, count, 0);
        TYRN_LOG_INFO(server_target, "Enqueueing {} connections (user {}, db {}) to the new address {}", enqueued,
                      *record.user, *record.database, primary);
    }
    sync_lanes(state, true);
    TYRN_LOG_INFO(log_target, "Switch over completed (new instance at {})", primary);
}

boost::asio::awaitable<PoolActorResult> pool_actor(PoolState state) {
    runtime::Interval ticks(tick_period);
    Loop loop;
    std::vector<Missed> missed;
    bool aborted = false;
    sync_lanes(state, true);
    while (!loop.stop) {
        if (loop.serve_pending) {
            loop.serve_pending = false;
            serve_pending(state);
        }
        if (!loop.refill.empty()) {
            co_await refill_lanes(state, std::exchange(loop.refill, {}));
        }
        auto event = co_await runtime::select(state.shutdown, state.settings, ticks, state.put_backs, state.requests,
                                              state.not_read_only, state.up_down_reports, state.cluster);
        switch (event.index()) {
            case 0:
                aborted = true;
                loop.stop = true;
                break;
            case 1: {
                auto& update = std::get<1>(event);
                if (!update) {
                    // The reload task is gone: keep the channel open so the wait ignores it.
                    auto [tx, rx] = runtime::mpsc::bounded<ServersSettingsUpdate>(1);
                    state.settings = std::move(rx);
                    state.settings_open = std::move(tx);
                    break;
                }
                // Requesters go through the actor while records change.
                close_lanes(state);
                co_await apply_pool_settings(state, std::move(*update));
                sync_lanes(state, true);
                // Requests of records that are gone are dropped at once.
                loop.serve_pending = true;
                break;
            }
            case 2: co_await tick(state); break;
            case 3: {
                auto& put = std::get<3>(event);
                if (!put) {
                    loop.stop = true;
                    break;
                }
                handle_put_back(state, std::move(*put), loop);
                break;
            }
            case 4: {
                auto& request = std::get<4>(event);
                if (!request) {
                    loop.stop = true;
                    break;
                }
                co_await handle_request(state, std::move(*request));
                break;
            }
            case 5:
                if (auto& hash = std::get<5>(event)) {
                    cluster::mark_not_read_only(state.cluster, *hash);
                }
                break;
            case 6:
                if (auto& report = std::get<6>(event)) {
                    find_servers_by_address(state, *report);
                }
                break;
            case 7: co_await handle_cluster_event(state, std::move(std::get<7>(event))); break;
        }
        if (loop.stop) {
            break;
        }
        drain(state, loop, missed);
        for (auto& request : missed) {
            co_await queue_request(state, std::move(request));
        }
        if (!missed.empty()) {
            // A put-back the drain handled after a request missed found no
            // queue to serve then: the backend may sit idle beside the
            // request now queued at the actor (a record with replicas has
            // no lane to hand it over).
            loop.serve_pending = true;
        }
        missed.clear();
    }
    if (aborted) {
        TYRN_LOG_INFO(log_target, "Aborting");
    }
    co_await shutdown_sequence(state);
    co_return PoolActorResult{};
}

}  // namespace servers_pool::pool
