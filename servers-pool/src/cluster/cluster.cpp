// The cluster side of a fixed server address.
#include "servers_pool/cluster/cluster.hpp"


namespace servers_pool::cluster {

namespace {

const char* kind_name(const config::ClusterConfig& settings) {
    return std::holds_alternative<config::PatroniCluster>(settings) ? "patroni" : "vintrel";
}

}  // namespace

boost::asio::awaitable<errors::Result<ClusterState, pool::ClusterUnavailable>> cluster_init(
    const config::ClusterConfig& settings) {
    if (const auto* address = std::get_if<server::Address>(&settings)) {
        co_return ClusterState(FixedCluster{*address});
    }
    co_return std::unexpected(pool::ClusterUnavailable::not_built(kind_name(settings)));
}

boost::asio::awaitable<server::Address> find_primary(ClusterState& cluster) {
    co_return std::get<FixedCluster>(cluster.kind()).address;
}

std::optional<ReplicaSet> build_replica_set(const ClusterState&) { return std::nullopt; }

bool is_read_only_request(const ClusterState&, pool::BackendRequestKind kind) {
    return kind.kind() == pool::BackendRequestKind::Kind::ReadOnly;
}

void mark_not_read_only(ClusterState&, std::uint64_t) {}

boost::asio::awaitable<errors::Result<bool, pool::ClusterUnavailable>> apply_cluster_settings(
    ClusterState& cluster, const config::ClusterConfig& settings) {
    const auto* address = std::get_if<server::Address>(&settings);
    if (address == nullptr) {
        co_return std::unexpected(pool::ClusterUnavailable::not_built(kind_name(settings)));
    }
    auto& fixed = std::get<FixedCluster>(cluster.kind());
    if (fixed.address == *address) {
        co_return false;
    }
    fixed.address = *address;
    co_return true;
}

}  // namespace servers_pool::cluster
