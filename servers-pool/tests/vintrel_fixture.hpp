#pragma once
// Shared pieces of the vintrel tests: cluster members as records and as the
// REST API writes them, the pooler's settings on the veth pair, and bounded
// waits on the watches.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "kolda/state/types.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/cluster/vintrel.hpp"
#include "servers_pool/config/vintrel.hpp"
#include "servers_pool/server/address.hpp"

namespace vintrel_test {

using kolda::state::NodeAddress;
using kolda::state::NodeId;
using kolda::state::NodeRole;

// Every wait of these tests ends by this bound.
inline constexpr auto bound = std::chrono::seconds(20);

inline connection::IpAddress ip(const std::string& text) { return *connection::IpAddress::parse(text); }

inline NodeAddress node(std::uint64_t id, const std::string& address, NodeRole role,
                        std::optional<std::uint16_t> db = {}, std::optional<std::uint16_t> api = {}) {
    NodeAddress node;
    node.id = NodeId{id};
    node.ip = ip(address);
    node.role = role;
    node.db_port = db;
    node.api_port = api;
    node.info.id = node.id;
    return node;
}

inline kolda::state::ClusterMap map_of(std::uint64_t leader, std::vector<NodeAddress> nodes) {
    kolda::state::ClusterMap map;
    map.leader = NodeId{leader};
    for (auto& entry : nodes) map.nodes[entry.id] = std::move(entry);
    return map;
}

inline std::string port_json(const std::optional<std::uint16_t>& port) { return port ? std::to_string(*port) : "null"; }

// A NodeAddress as the REST API writes it.
inline std::string node_json(const NodeAddress& node) {
    return fmt::format(
        R"({{"id":{},"ip":"{}","role":"{}","db-port":{},"api-port":{},"info":{{"id":{},"ci":2,"ai":2,"mi":1,"l":0,"m":[],"mdb":[]}}}})",
        node.id.value, node.ip.to_string(), node.role == NodeRole::VELK ? "velk" : "tyrn", port_json(node.db_port),
        port_json(node.api_port), node.id.value);
}

inline std::string map_json(const kolda::state::ClusterMap& map) {
    std::string nodes;
    for (const auto& [id, address] : map.nodes) {
        nodes += fmt::format(R"({}"{}":{})", nodes.empty() ? "" : ",", id.value, node_json(address));
    }
    return fmt::format(R"({{"leader":{},"nodes":{{{}}}}})", map.leader.value, nodes);
}

// Entry 2 of term 3: the leader's LeaderReady.
inline constexpr const char* logs_json = R"([{"index":2,"term":3,"prev-log-term":3,"payload":{"LR":1}}])";

inline std::string cluster_info_json() {
    return fmt::format(R"({{"term":3,"applied-index":2,"logs":{},"config":{{}}}})", logs_json);
}

inline std::string new_node_json(std::uint64_t id, const kolda::state::ClusterMap& map) {
    return fmt::format(R"({{"node-id":{},"term":3,"applied-index":2,"logs":{},"map":{},"config":{{}}}})", id, logs_json,
                       map_json(map));
}

inline servers_pool::server::Address db(const std::string& address, std::uint16_t port) {
    return servers_pool::server::TcpFixed{*connection::IpSocketAddress::parse(fmt::format("{}:{}", address, port))};
}

// The pooler at 198.51.100.1 on v0, with short periods.
inline servers_pool::config::VintrelConfig settings(std::chrono::milliseconds poll_period = std::chrono::seconds(15)) {
    servers_pool::config::VintrelConfig config;
    config.node.ip = ip("198.51.100.1");
    config.node.udp.socket.group = *connection::IpSocketAddress::parse("239.1.2.9:9995");
    config.node.udp.socket.interface = "v0";
    config.node.hello_retry_interval = config_reader::Duration::from_millis(200);
    config.readonly_statements_poll_period = config_reader::Duration::from_millis(poll_period.count());
    config.healthcheck.interval = config_reader::Duration::from_secs(60);
    return config;
}

// Waits until the sender of `watch` is gone; false when the bound passes
// first. On a copy: what `watch` has seen stays as it was.
template <typename T>
boost::asio::awaitable<bool> wait_closed(runtime::watch::Receiver<T> watch) {
    const auto deadline = runtime::Clock::now() + bound;
    while (runtime::Clock::now() < deadline) {
        auto changed = co_await runtime::timeout_at(deadline, watch.changed());
        if (!changed) co_return false;
        if (!*changed) co_return true;
    }
    co_return false;
}

}  // namespace vintrel_test
