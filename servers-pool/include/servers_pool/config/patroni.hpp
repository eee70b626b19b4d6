#pragma once
// A cluster managed by Patroni: its name, its nodes (database address and the
// base URL of the node's REST API) and the two timings of primary discovery.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "errors/error.hpp"
#include "servers_pool/config/rest_url.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::config {

struct PatroniNode {
    server::Address dbms_address;
    RestUrl rest_url;
    bool operator==(const PatroniNode&) const = default;
};

struct PatroniCluster {
    // A set: a node written twice is kept once, in the order first met.
    std::vector<PatroniNode> nodes;
    std::string cluster_name;
    config_reader::Duration single_try_timeout = config_reader::Duration::from_secs(5);
    config_reader::Duration master_check_interval = config_reader::Duration::from_millis(1500);
};

// The value of `patroni` (a mapping, or the sequence of the field values).
config_reader::ReadResult<PatroniCluster> read_patroni_cluster(const config_reader::Value& value);
config_reader::ReadResult<PatroniNode> read_patroni_node(const config_reader::Value& value);

class PatroniClusterVerificationFailed final : public errors::Error {
public:
    enum class Kind {
        ClusterNameEmpty,    // "Cluster name is empty"
        DuplicateAddress,    // "DBMS address {} is specified twice"
        DuplicateEndpoint,   // "The REST API URL {} is specified twice (second time at node {})"
        PrimaryEndpointUrl,  // "Can't append primary endpoint (\"{}\") to url {}"
    };

    static PatroniClusterVerificationFailed cluster_name_empty();
    static PatroniClusterVerificationFailed duplicate_address(server::Address address);
    static PatroniClusterVerificationFailed duplicate_endpoint(RestUrl url, server::Address node);
    // `source` is the URL error of the resolution.
    static PatroniClusterVerificationFailed primary_endpoint_url(RestUrl url, errors::TextError source);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override { return source_ ? &*source_ : nullptr; }

private:
    PatroniClusterVerificationFailed(Kind kind, std::optional<server::Address> address, std::optional<RestUrl> url,
                                     std::optional<errors::TextError> source = std::nullopt)
        : kind_(kind), address_(std::move(address)), url_(std::move(url)), source_(std::move(source)) {}

    Kind kind_;
    std::optional<server::Address> address_;
    std::optional<RestUrl> url_;
    std::optional<errors::TextError> source_;
};

// The endpoint that tells whether a node is the primary, relative to its `rest_url`.
inline constexpr std::string_view primary_endpoint = "primary";

// The name must be non-empty; then, node by node, the first repeated address,
// repeated URL or URL that "primary" cannot be joined to fails. After it
// passed, `rest_url.join(primary_endpoint)` succeeds for every node.
errors::Result<void, PatroniClusterVerificationFailed> verify_patroni_cluster(const PatroniCluster& cluster);

}  // namespace servers_pool::config
