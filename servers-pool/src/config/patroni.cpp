/*
 * Reads the description of a Patroni cluster and verifies it. Each node pairs a database address
 * with a REST URL. Reading silently drops nodes that repeat an earlier one in full, while
 * verification refuses nodes that share just the address or just the URL, since such a pair is
 * contradictory and not merely redundant. Verification takes a finished cluster value and does not
 * rely on how it was built, so it tests the cluster name again.
 */
#include "servers_pool/config/patroni.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config_reader/map_reader.hpp"
#include "servers_pool/config/address_form.hpp"

namespace servers_pool::config {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

ReadResult<RestUrl> read_rest_url(const Value& value) {
    auto text = config_reader::read_string(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto url = RestUrl::parse(*text);
    if (!url) {
        return std::unexpected(ReaderError::custom(url.error().message(), value.mark()));
    }
    return std::move(*url);
}

// Keeps the first of equal nodes and their order, so A, B, A becomes A, B. Nodes that differ in
// one of their two fields both stay and are left to verify_patroni_cluster.
ReadResult<std::vector<PatroniNode>> read_nodes(const Value& value) {
    auto list = config_reader::read_sequence<PatroniNode>(value, read_patroni_node);
    if (!list) {
        return list;
    }
    std::vector<PatroniNode> nodes;
    for (PatroniNode& node : *list) {
        // A linear search needs nothing from PatroniNode but equality; the cost grows with the
        // square of the node count.
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
            nodes.push_back(std::move(node));
        }
    }
    // Dropping duplicates cannot empty a list that had a node, so this catches only a list given
    // empty.
    if (nodes.empty()) {
        return std::unexpected(ReaderError::invalid_length(0, "At least one node must be provided", value.mark()));
    }
    return nodes;
}

ReadResult<std::string> read_cluster_name(const Value& value) {
    auto name = config_reader::read_string(value);
    // A failed read skips this test and is returned as it is; checking it first also guards the
    // dereference.
    if (name && name->empty()) {
        return std::unexpected(ReaderError::custom("Cluster name must be non-empty", value.mark()));
    }
    return name;
}

}  // namespace

ReadResult<PatroniNode> read_patroni_node(const Value& value) {
    std::optional<server::Address> address;
    std::optional<RestUrl> url;
    auto read = config_reader::MapReader(value, "struct PatroniNode")
                    .sequence_accepted()
                    .required("dbms_address", address, read_address)
                    .required("rest_url", url, read_rest_url)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    // Both fields are required, so a successful read has filled both optionals.
    return PatroniNode{std::move(*address), std::move(*url)};
}

ReadResult<PatroniCluster> read_patroni_cluster(const Value& value) {
    PatroniCluster cluster;
    auto read = config_reader::MapReader(value, "struct PatroniCluster")
                    .sequence_accepted()
                    .required("nodes", cluster.nodes, read_nodes)
                    .required("cluster_name", cluster.cluster_name, read_cluster_name)
                    .optional("single_try_timeout", cluster.single_try_timeout,
                              config_reader::non_zero_duration("single_try_timeout"))
                    .optional("master_check_interval", cluster.master_check_interval,
                              config_reader::non_zero_duration("master_check_interval"))
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    return cluster;
}

PatroniClusterVerificationFailed PatroniClusterVerificationFailed::cluster_name_empty() {
    return PatroniClusterVerificationFailed(Kind::ClusterNameEmpty, std::nullopt, std::nullopt);
}

PatroniClusterVerificationFailed PatroniClusterVerificationFailed::duplicate_address(server::Address address) {
    return PatroniClusterVerificationFailed(Kind::DuplicateAddress, std::move(address), std::nullopt);
}

// The arguments come URL first, but the constructor takes the address before the URL, so the two
// are swapped here.
PatroniClusterVerificationFailed PatroniClusterVerificationFailed::duplicate_endpoint(RestUrl url,
                                                                                      server::Address node) {
    return PatroniClusterVerificationFailed(Kind::DuplicateEndpoint, std::move(node), std::move(url));
}

// The join error is kept as the source; message() names only the endpoint and the URL.
PatroniClusterVerificationFailed PatroniClusterVerificationFailed::primary_endpoint_url(RestUrl url,
                                                                                        errors::TextError source) {
    return PatroniClusterVerificationFailed(Kind::PrimaryEndpointUrl, std::nullopt, std::move(url), std::move(source));
}

// Each case dereferences only the optionals that its factory fills. A new kind has to set whatever
// its text uses, or the dereference is undefined.
std::string PatroniClusterVerificationFailed::message() const {
    switch (kind_) {
        case Kind::ClusterNameEmpty: return "Cluster name is empty";
        case Kind::DuplicateAddress: return fmt::format("DBMS address {} is specified twice", *address_);
        case Kind::DuplicateEndpoint:
            return fmt::format("The REST API URL {} is specified twice (second time at node {})", url_->text(),
                               *address_);
        case Kind::PrimaryEndpointUrl:
            return fmt::format("Can't append primary endpoint (\"{}\") to url {}", primary_endpoint, url_->text());
    }
    return {};
}

// Stops at the first problem. Nodes are taken in order, and for each the address is tested before
// the URL, and the URL before the join.
errors::Result<void, PatroniClusterVerificationFailed> verify_patroni_cluster(const PatroniCluster& cluster) {
    if (cluster.cluster_name.empty()) {
        return std::unexpected(PatroniClusterVerificationFailed::cluster_name_empty());
    }
    for (std::size_t i = 0; i < cluster.nodes.size(); ++i) {
        const PatroniNode& node = cluster.nodes[i];
        // Comparing with earlier nodes only visits each pair once and makes the later node the one
        // reported: node 2 is held against 0 and 1.
        for (std::size_t j = 0; j < i; ++j) {
            if (cluster.nodes[j].dbms_address == node.dbms_address) {
                return std::unexpected(PatroniClusterVerificationFailed::duplicate_address(node.dbms_address));
            }
        }
        // A second loop, not a second test in the first one, lets an address clash win: if node 2
        // shares its URL with node 0 and its address with node 1, the address is reported.
        for (std::size_t j = 0; j < i; ++j) {
            if (cluster.nodes[j].rest_url == node.rest_url) {
                return std::unexpected(
                    PatroniClusterVerificationFailed::duplicate_endpoint(node.rest_url, node.dbms_address));
            }
        }
        // The joined URL is discarded; the point is to learn now that the endpoint can be appended
        // to this node's URL.
        if (auto joined = node.rest_url.join(primary_endpoint); !joined) {
            return std::unexpected(
                PatroniClusterVerificationFailed::primary_endpoint_url(node.rest_url, std::move(joined).error()));
        }
    }
    return {};
}

}  // namespace servers_pool::config
