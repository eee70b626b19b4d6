// The URLs of the cluster's REST endpoints.
#include "kolda/rest/endpoints.hpp"

#include <fmt/format.h>

#include "kolda/state/texts.hpp"

namespace kolda::rest {

// Builds endpoint URLs by formatting the API address and the parameters into fixed paths.
std::string info_url(const connection::IpSocketAddress& api) { return fmt::format("http://{}/info", api); }

std::string add_node_url(const connection::IpSocketAddress& api, const connection::IpAddress& ip,
                         state::NodeRole role) {
    // The ip and the role go into the query unescaped, so role_text has to give text that can
    // stand there as it is.
    return fmt::format("http://{}/node?ip={}&role={}", api, ip, state::role_text(role));
}

std::string remove_node_url(const connection::IpSocketAddress& api, state::NodeId id) {
    // Id 7 gives the path /node/7.
    return fmt::format("http://{}/node/{}", api, id.value);
}

std::string readonly_url(const connection::IpSocketAddress& api) { return fmt::format("http://{}/sql/readonly", api); }

}  // namespace kolda::rest
