#pragma once
// The four requests the pooler makes of the cluster's REST API, each sent
// to the client's target through `rest_call` and its status-200 body read:
// GET /info, POST /node?ip=..&role=.., DELETE /node/{id}, GET /sql/readonly.
// A request that the client cannot address (no target with an API port)
// fails with the client's IO error at once.

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "kolda/rest/client.hpp"
#include "kolda/state/types.hpp"

namespace kolda::rest {

boost::asio::awaitable<errors::Result<state::ClusterInfo, client::Error>> rest_get_info(client::RestClient& client);

boost::asio::awaitable<errors::Result<state::NewNode, client::Error>> rest_add_node(client::RestClient& client,
                                                                                    const connection::IpAddress& ip,
                                                                                    state::NodeRole role);

// On success the removed node's entry leaves the client's table.
boost::asio::awaitable<errors::Result<void, client::Error>> rest_remove_node(client::RestClient& client,
                                                                             state::NodeId id);

boost::asio::awaitable<errors::Result<state::ReadonlyHashes, client::Error>> rest_get_readonly(
    client::RestClient& client);

}  // namespace kolda::rest
