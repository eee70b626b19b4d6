// Membership: our node found (GET /info) or added (POST /node), then the listener started.
#include "kolda/init/join.hpp"

#include "kolda/rest/requests.hpp"
#include "logging/logger.hpp"

namespace kolda::init {

namespace {

using boost::asio::awaitable;

constexpr const char* init_target = "kolda::init";

// The start data of a node the map lists already: its id, the cluster's
// state, and the map as the REST client holds it now.
state::NewNode start_data_of(state::NodeId own, state::ClusterInfo info, const rest::client::RestClient& rest) {
    return state::NewNode{
        .node_id = own,
        .term = info.term,
        .applied_index = info.applied_index,
        .logs = std::move(info.logs),
        .map = rest.cluster_map,
        .config = info.config,
    };
}

// The start data of a node the cluster has just added; the REST client
// takes the answer's map and our new id.
state::NewNode adopt_new_node(state::NewNode added, rest::client::RestClient& rest) {
    rest.cluster_map = added.map;
    rest.own_node = added.node_id;
    rest.cursor = rest::client::rest_position_of(rest, rest.cluster_map.leader);
    return added;
}

// GET /info for a node the map lists, POST /node otherwise.
awaitable<errors::Result<state::NewNode, Error>> membership(const cluster::NodeConfig& settings,
                                                            rest::client::RestClient& rest) {
    const OwnNodeSearch search = find_own_node(rest.cluster_map, settings.ip);
    if (search.own) {
        TYRN_LOG_INFO(init_target, "found our node@{} in the cluster map", search.own->value);
        auto info = co_await rest::rest_get_info(rest);
        if (!info) co_return std::unexpected(Error(error_variants::Api{std::move(info.error())}));
        co_return start_data_of(*search.own, std::move(*info), rest);
    }
    if (search.database_node) {
        co_return std::unexpected(Error(error_variants::AddressOfDatabaseNode{settings.ip, *search.database_node}));
    }
    auto added = co_await rest::rest_add_node(rest, settings.ip, state::NodeRole::TYRN);
    if (!added) co_return std::unexpected(Error(error_variants::Api{std::move(added.error())}));
    co_return adopt_new_node(std::move(*added), rest);
}

}  // namespace

OwnNodeSearch find_own_node(const state::ClusterMap& map, const connection::IpAddress& ip) {
    OwnNodeSearch search;
    for (const auto& [id, node] : map.nodes) {
        if (node.ip != ip) continue;
        if (node.role == state::NodeRole::TYRN && !search.own) search.own = id;
        if (node.role == state::NodeRole::VELK && !search.database_node) search.database_node = id;
    }
    return search;
}

awaitable<errors::Result<JoinedCluster, Error>> join_cluster(const cluster::NodeConfig& settings,
                                                             udp::SysCalls& sys_calls) {
    auto map = co_await discover_cluster_map(settings, sys_calls);
    if (!map) co_return std::unexpected(Error(error_variants::Discovery{std::move(map.error())}));
    rest::client::RestClient rest(std::move(*map));
    auto start = co_await membership(settings, rest);
    if (!start) co_return std::unexpected(std::move(start.error()));
    const state::NodeId own_id = start->node_id;
    auto handle = cluster::cluster_start_listener(std::move(*start), settings);
    if (!handle) co_return std::unexpected(Error(error_variants::Start{std::move(handle.error())}));
    // Nothing here reads the node's traffic ring.
    handle->traffic.reset();
    co_return JoinedCluster{std::move(*handle), std::move(rest), own_id};
}

}  // namespace kolda::init
