// The REST requests: their URLs, the call and the decoding of the answers.
#include "kolda/rest/requests.hpp"

#include <fmt/format.h>

#include "kolda/rest/bodies.hpp"
#include "kolda/rest/endpoints.hpp"

namespace kolda::rest {

namespace {

namespace v = client::error_variants;

// Each request in this file asks for this address first and returns the NotConnected error without
// making a call when the leader has no API address.
errors::Result<connection::IpSocketAddress, client::Error> leader_address(const client::RestClient& client) {
    if (auto address = client::rest_leader_api_address(client)) {
        return *address;
    }
    return std::unexpected(client::Error(
        v::IO{errors::IoError::custom(errors::IoError::Kind::NotConnected,
                                      fmt::format("node@{} has no api address", client.cluster_map.leader.value))}));
}

// Calls, collects the status-200 body and decodes it with `decode`.
template <typename Decode>
using Decoded = typename std::invoke_result_t<Decode, std::string_view>::value_type;

// Each stage has its own error: a failed call is passed on unchanged, a body that breaks off
// becomes ReadBody, and a body that `decode` rejects becomes Decode. The client and the request
// are held by reference, so both must outlive the awaitable.
template <typename Decode>
boost::asio::awaitable<errors::Result<Decoded<Decode>, client::Error>> fetch(client::RestClient& client,
                                                                             const Http2Request& request,
                                                                             Decode decode) {
    auto answer = co_await client::rest_call(client, request);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    auto body = co_await answer->body.collect();
    if (!body) {
        co_return std::unexpected(client::Error(v::ReadBody{errors::BoxedError(std::move(body.error()))}));
    }
    // `decode` gets only a view, and the collected body stays alive in this coroutine's frame
    // while it runs.
    auto decoded = decode(*body);
    if (!decoded) {
        co_return std::unexpected(client::Error(v::Decode{std::move(decoded.error())}));
    }
    co_return std::move(*decoded);
}

}  // namespace

boost::asio::awaitable<errors::Result<state::ClusterInfo, client::Error>> rest_get_info(client::RestClient& client) {
    auto api = leader_address(client);
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    const Http2Request request{"GET", info_url(*api), {}, nullptr};
    // Awaiting here, and not handing the awaitable back, keeps the local request alive until fetch
    // has finished with it.
    co_return co_await fetch(client, request, [](std::string_view body) { return json_decode_cluster_info(body); });
}

// The new node is only returned to the caller. Unlike rest_remove_node, this function does not
// itself bring `client.cluster_map` in line with the change.
boost::asio::awaitable<errors::Result<state::NewNode, client::Error>> rest_add_node(client::RestClient& client,
                                                                                    const connection::IpAddress& ip,
                                                                                    state::NodeRole role) {
    auto api = leader_address(client);
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    // The address and the role of the new node travel in the URL.
    const Http2Request request{"POST", add_node_url(*api, ip, role), {}, nullptr};
    co_return co_await fetch(client, request, [](std::string_view body) { return json_decode_new_node(body); });
}

// This calls rest_call directly because success carries no value to decode, so fetch with its body
// handling is not needed.
boost::asio::awaitable<errors::Result<void, client::Error>> rest_remove_node(client::RestClient& client,
                                                                             state::NodeId id) {
    auto api = leader_address(client);
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    const Http2Request request{"DELETE", remove_node_url(*api, id), {}, nullptr};
    auto answer = co_await client::rest_call(client, request);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    // The local map changes only after the call has succeeded, so a failed removal leaves the node
    // listed. Erasing an id that is not in the map does nothing.
    client.cluster_map.nodes.erase(id);
    co_return errors::Result<void, client::Error>{};
}

// This follows the same path as rest_get_info: the leader's address, one GET, then fetch with the
// decoder for the hashes.
boost::asio::awaitable<errors::Result<state::ReadonlyHashes, client::Error>> rest_get_readonly(
    client::RestClient& client) {
    auto api = leader_address(client);
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    const Http2Request request{"GET", readonly_url(*api), {}, nullptr};
    co_return co_await fetch(client, request, [](std::string_view body) { return json_decode_readonly_hashes(body); });
}

}  // namespace kolda::rest
