#pragma once
// The URLs of the cluster's REST endpoints. The first placeholder is always
// the target's API address ("10.0.0.1:8080", "[fd00::1]:8080"); values go
// in their written form, without escaping.

#include <string>

#include "connection/address.hpp"
#include "kolda/state/types.hpp"

namespace kolda::rest {

// GET: the cluster information.
std::string info_url(const connection::IpSocketAddress& api);
// POST: join as a new node with this address and role.
std::string add_node_url(const connection::IpSocketAddress& api, const connection::IpAddress& ip, state::NodeRole role);
// DELETE: remove the node.
std::string remove_node_url(const connection::IpSocketAddress& api, state::NodeId id);
// GET: the read-only statement list.
std::string readonly_url(const connection::IpSocketAddress& api);

}  // namespace kolda::rest
