#pragma once
// The pool actor's state and the handlers that work on it (private to the
// pool: start-up builds the state, the actor task owns it).

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "metrics_collector/metric_id.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/cluster/up_down.hpp"
#include "servers_pool/pool/pool_handle.hpp"
#include "servers_pool/pool/pool_run.hpp"
#include "servers_pool/pool/pool_server.hpp"
#include "servers_pool/pool/settings_update.hpp"

namespace servers_pool::pool {

using SettingsReceiver = runtime::mpsc::Receiver<ServersSettingsUpdate>;

struct PoolState {
    config::GlobalServerSettings server;  // the `server` settings without connections
    cluster::ClusterState cluster;
    server::Address primary_address;
    std::unordered_map<std::uint64_t, PoolServer> servers;
    std::unordered_map<std::uint64_t, std::deque<PendingRequest>> pending;
    bool load_balancer = false;
    back_off::BackOffConfig back_off;  // also paces the joins of a vintrel cluster that ended

    PutBackReceiver put_backs;
    PutBackSender put_back;
    RequestReceiver requests;
    cluster::UpDownReceiver up_down_reports;
    cluster::UpDownSender up_down;
    NotReadOnlyReceiver not_read_only;
    NotReadOnlySender not_read_only_open;  // keeps the channel open for the select
    ShutdownReceiver shutdown;
    SettingsReceiver settings;
    std::optional<runtime::mpsc::Sender<ServersSettingsUpdate>> settings_open;  // set once the reload is gone
    std::optional<stats::StatsSender> stats;

    std::shared_ptr<std::atomic<bool>> available;
    // The lanes: the board the handles read, and whether the server version
    // is announced (a put-back through a lane leaves the announcing to the actor).
    std::shared_ptr<LaneBoard> lanes = std::make_shared<LaneBoard>();
    std::shared_ptr<std::atomic<bool>> version_known = std::make_shared<std::atomic<bool>>(false);
    // Records that ever had a request waiting, at the actor or in their lane ("tyrn.queue").
    std::shared_ptr<std::atomic<std::uint64_t>> queues = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool stopping = false;  // the shutdown sequence has begun: every lane stays closed
    SharedText server_version;
    ServerVersionPublisher server_version_watch;
    metrics_collector::MetricId queue_metric;
    // Shared with the reporters: whether some address is held down (kept
    // by find_servers_by_address) and the Down reports on their way.
    cluster::SharedDownMarks down_marks = std::make_shared<cluster::DownMarks>();
};

boost::asio::awaitable<PoolActorResult> pool_actor(PoolState state);

// Request kind x cluster kind -> read-only.
bool is_read_only_request(const PoolState& state, BackendRequestKind kind);

// An idle backend of the record: a replica's for a read-only request (in
// turn, skipping down ones), else the primary's unless it is down. For a
// NewRequest a miss counts the request waiting at the primary (it is queued
// next); for a Waiter a backend ends its wait there.
std::optional<ObtainedBackend> get_server_backend(PoolServer& record, runtime::AbortHandle& abort_handle,
                                                  bool read_only, server::TakeFor taker = server::TakeFor::Taker,
                                                  server::Loop near = nullptr);

// Opens the lane of every record that may have one (no replicas, primary in
// service and not down) and closes the others; `publish` also puts a new
// directory on the board (records or primaries changed).
void sync_lanes(PoolState& state, bool publish);
void close_lanes(PoolState& state);

// True unless every backend of the primary is in use (none idle, none being checked).
bool server_available(const PoolServer& record);

// Marks every server whose address is the reported one.
void find_servers_by_address(PoolState& state, const cluster::UpDownReport& report);

// Moves every record to the cluster's current primary and enqueues its connections.
boost::asio::awaitable<void> switch_over(PoolState& state);

// Takes the record out of service; the record is released afterwards.
void disable_server(PoolServer record);

// A vintrel cluster is joined again beside the actor; its Joined event
// brings the switch-over.
boost::asio::awaitable<void> apply_pool_settings(PoolState& state, ServersSettingsUpdate update);

}  // namespace servers_pool::pool
