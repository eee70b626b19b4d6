// The vintrel watch task: events and read-only polls into the three watches, then the leave.
#include "servers_pool/cluster/vintrel_watch.hpp"

#include <variant>

#include "connection/socket_address_of.hpp"
#include "errors/error_chain.hpp"
#include "kolda/healthcheck/cycles.hpp"
#include "kolda/healthcheck/state.hpp"
#include "kolda/rest/requests.hpp"
#include "logging/logger.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace servers_pool::cluster {

namespace {

using boost::asio::awaitable;
using kolda::cluster::NodeEvent;
using kolda::rest::client::RestClient;

constexpr const char* vintrel_target = "servers_pool::cluster::vintrel";

// How the following ended.
enum class Ending {
    Leave,   // the node stopped or its events ended: ask the cluster to remove us
    Removed  // the cluster removed us already
};

// The task's state while it follows the cluster. Each member is closed
// explicitly, in the order `close` gives.
struct Following {
    std::optional<runtime::Interval> timer;
    std::optional<kolda::cluster::EventSender> forward;  // to the health check's follower
    std::optional<ReadonlyWatchSender> readonly;
    std::optional<config::VintrelConfig> settings;
    std::optional<MasterWatchSender> primary;
    std::optional<ReplicaWatchSender> replicas;
    std::optional<kolda::cluster::EventReceiver> events;
    std::optional<RestClient> rest;
    kolda::state::NodeId own_id;
    std::chrono::milliseconds leave_limit;

    // The health check's follower ends with the forwarding channel, the
    // pool learns of the end from the watches.
    void close() {
        timer.reset();
        forward.reset();
        readonly.reset();
        settings.reset();
        primary.reset();
        replicas.reset();
        events.reset();
        rest.reset();
    }
};

// The database address of a table entry, looked up before the event is applied.
std::optional<server::Address> table_address(const RestClient& rest, kolda::state::NodeId id) {
    const auto found = rest.cluster_map.nodes.find(id);
    if (found == rest.cluster_map.nodes.end()) return std::nullopt;
    return vintrel_database_address(found->second);
}

// Adding or removing always notifies, also when the set stays as it was.
void add_replica(Following& f, const std::optional<server::Address>& address) {
    if (!address) return;
    f.replicas->send_modify([&](VintrelReplicaSet& set) { set.insert(*address); });
}
void remove_replica(Following& f, const std::optional<server::Address>& address) {
    if (!address) return;
    f.replicas->send_modify([&](VintrelReplicaSet& set) { set.erase(*address); });
}

// With no receiver left the value is dropped.
void set_primary(Following& f, MasterWatchValue value) { (void)f.primary->send(std::move(value)); }

// What an event asks of the watches; an ending, or nothing to go on.
std::optional<Ending> act_on(Following& f, const NodeEvent& event) {
    RestClient& rest = *f.rest;
    const kolda::state::NodeId leader = rest.cluster_map.leader;
    return std::visit(errors::Overloaded{
                          [&](const NodeEvent::Stopped&) -> std::optional<Ending> { return Ending::Leave; },
                          [&](const NodeEvent::VelkNodeReady& e) -> std::optional<Ending> {
                              add_replica(f, vintrel_database_address(e.address));
                              return std::nullopt;
                          },
                          [&](const NodeEvent::VelkNodeDown& e) -> std::optional<Ending> {
                              remove_replica(f, table_address(rest, e.address.id));
                              return std::nullopt;
                          },
                          [&](const NodeEvent::NodeRemoved& e) -> std::optional<Ending> {
                              if (e.address.id == f.own_id) return Ending::Removed;
                              remove_replica(f, table_address(rest, e.address.id));
                              return std::nullopt;
                          },
                          [&](const NodeEvent::LeaderLost&) -> std::optional<Ending> {
                              set_primary(f, std::nullopt);
                              add_replica(f, table_address(rest, leader));
                              return std::nullopt;
                          },
                          [&](const NodeEvent::LeaderChanged&) -> std::optional<Ending> {
                              kolda::rest::client::rest_drop_connection(rest);
                              add_replica(f, table_address(rest, leader));
                              return std::nullopt;
                          },
                          [&](const NodeEvent::LeaderIsReady&) -> std::optional<Ending> {
                              // The leader the client records, not the id the event carries.
                              if (auto address = table_address(rest, leader)) {
                                  remove_replica(f, address);
                                  set_primary(f, std::move(address));
                              }
                              return std::nullopt;
                          },
                          [](const auto&) -> std::optional<Ending> { return std::nullopt; },
                      },
                      event.variant());
}

std::optional<Ending> handle_event(Following& f, const NodeEvent& event) {
    // The health check gone, the copy is dropped.
    (void)f.forward->send(event);
    if (auto ending = act_on(f, event)) return ending;
    kolda::rest::client::rest_apply_event(*f.rest, event);
    return std::nullopt;
}

awaitable<void> poll_readonly(Following& f) {
    auto fetched = co_await kolda::rest::rest_get_readonly(*f.rest);
    if (!fetched) {
        TYRN_LOG_ERROR(vintrel_target, "error taking readonly statements: {}", errors::ErrorChain{fetched.error()});
        co_return;
    }
    const bool same = *f.readonly->borrow() == *fetched;
    if (!same) f.readonly->send_replace(std::move(*fetched));
}

// The DELETE of our node, bounded in all; a failure or the bound only logged.
awaitable<void> leave(Following& f) {
    TYRN_LOG_INFO(vintrel_target, "leaving vintrel");
    auto removed = co_await runtime::timeout(f.leave_limit, kolda::rest::rest_remove_node(*f.rest, f.own_id));
    if (!removed) {
        TYRN_LOG_ERROR(vintrel_target, "error removing node from cluster: {}", errors::ErrorChain{removed.error()});
    } else if (!*removed) {
        TYRN_LOG_ERROR(vintrel_target, "error removing node from cluster: {}", errors::ErrorChain{removed->error()});
    }
}

// Events and ticks until the membership ends.
awaitable<Ending> follow(Following& f) {
    for (;;) {
        auto next = co_await runtime::select(*f.timer, *f.events);
        if (next.index() == 0) {
            co_await poll_readonly(f);
            continue;
        }
        auto& event = std::get<1>(next);
        if (!event) co_return Ending::Leave;  // the node has gone
        if (auto ending = handle_event(f, *event)) co_return *ending;
    }
}

}  // namespace

std::optional<server::Address> vintrel_database_address(const kolda::state::NodeAddress& node) {
    if (!node.db_port) return std::nullopt;
    return server::TcpFixed{connection::socket_address_of(node.ip, *node.db_port)};
}

std::optional<server::Address> vintrel_primary(const kolda::state::ClusterMap& map) {
    const auto leader = map.nodes.find(map.leader);
    if (leader == map.nodes.end()) return std::nullopt;
    return vintrel_database_address(leader->second);
}

VintrelReplicaSet vintrel_replicas(const kolda::state::ClusterMap& map, const std::optional<server::Address>& primary) {
    VintrelReplicaSet replicas;
    for (const auto& [id, node] : map.nodes) {
        if (auto address = vintrel_database_address(node)) replicas.insert(std::move(*address));
    }
    if (primary) replicas.erase(*primary);
    return replicas;
}

awaitable<void> vintrel_watch_task(VintrelWatchInputs inputs) {
    const auto& nodes = inputs.rest.cluster_map.nodes;
    auto health = kolda::healthcheck::HealthCheckState::create(
        inputs.settings.healthcheck, std::move(inputs.commands),
        kolda::healthcheck::NodeTable(nodes.begin(), nodes.end()));
    auto [forward, forwarded] = runtime::mpsc::unbounded<NodeEvent>();
    kolda::healthcheck::spawn_healthcheck(std::move(health), std::move(forwarded));

    const auto period = inputs.settings.readonly_statements_poll_period.to_nanoseconds();
    Following f{
        .timer = runtime::Interval(period),
        .forward = std::move(forward),
        .readonly = std::move(inputs.readonly),
        .settings = std::move(inputs.settings),
        .primary = std::move(inputs.primary),
        .replicas = std::move(inputs.replicas),
        .events = std::move(inputs.events),
        .rest = std::move(inputs.rest),
        .own_id = inputs.own_id,
        .leave_limit = inputs.leave_limit,
    };
    const Ending ending = co_await follow(f);
    if (ending == Ending::Leave) {
        co_await leave(f);
    } else {
        TYRN_LOG_ERROR(vintrel_target, "tyrn was removed from vintrel");
    }
    f.close();
}

}  // namespace servers_pool::cluster
