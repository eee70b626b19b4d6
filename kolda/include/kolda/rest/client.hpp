#pragma once
// The consensus REST client: its view of the cluster (the node table and
// the target the requests go to), at most one open HTTP/2 connection, and a
// rotation cursor over the table's database nodes.
//
// `rest_call` carries one request to a status-200 answer (its body unread)
// or to an error: it connects to the target when no connection is open, and
// acts on the answer's status: 410 repeats on the same connection, 417
// follows the leader named in the body, 412, 530, 531, any other status and
// every transport failure move to the next database node. Repeats after a
// transport failure or a refusing status wait a back-off (50 ms doubling to
// 5 s, reset by a status-200 answer); each attempt's connect and answer head
// are bounded (10 s) and count as a transport failure past it.
//
//   client::RestClient rest(cluster_map);
//   auto answer = co_await client::rest_call(rest, request);   // the caller's task, exclusive

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "kolda/rest/client_error.hpp"
#include "kolda/rest/http2.hpp"
#include "kolda/state/commands.hpp"
#include "kolda/state/types.hpp"

namespace kolda::rest::client {

struct RestClientLimits {
    // Bounds the connect and, separately, the wait for an answer's head.
    std::chrono::milliseconds attempt_limit{10'000};
    // The longest answer body taken in.
    std::size_t max_body = max_body_size;
    std::chrono::milliseconds first_back_off{50};
    std::chrono::milliseconds max_back_off{5'000};
};

class RestClient {
public:
    // Table and target from the map; the cursor at the target's position.
    explicit RestClient(state::ClusterMap map, RestClientLimits limits = {});

    // `nodes` is the node table, `leader` the target (0: none).
    state::ClusterMap cluster_map;
    // The pooler's own node, never picked by the rotation; 0 until joined.
    state::NodeId own_node;
    std::optional<Http2Handle> open_connection;
    // The position of the node last chosen, in the table's order.
    std::size_t cursor = 0;

    const RestClientLimits& limits() const noexcept { return limits_; }
    // The pause before the next repeat after a refusal; grows with each.
    std::chrono::milliseconds next_back_off() noexcept;
    void reset_back_off() noexcept { back_off_ = std::chrono::milliseconds(0); }

private:
    RestClientLimits limits_;
    std::chrono::milliseconds back_off_{0};
};

// The position of `id` in the node table, or 0 when it has no entry.
std::size_t rest_position_of(const RestClient& client, state::NodeId id);

// The target's API address (its `ip` and `api-port`); nothing when the
// target has no entry or no API port.
std::optional<connection::IpSocketAddress> rest_leader_api_address(const RestClient& client);

// Drops the connection and makes the next eligible node (a velk node with a
// database port that is not our own) the target; false, the target left as
// it was, when the table has none.
bool rest_next_node(RestClient& client);

// Drops the open connection, if any.
void rest_drop_connection(RestClient& client);

// Carries `request` to a status-200 answer, or fails with ReadBody,
// BadRequest, Decode or LeaderIsListener (from a 417), or with IO when
// there is no node to send it to.
boost::asio::awaitable<errors::Result<Http2Response, Error>> rest_call(RestClient& client, const Http2Request& request);

// The whole body as text, or a text saying why it cannot be had.
boost::asio::awaitable<std::string> rest_read_body(Http2Body& body);

// Drives one HTTP/2 connection until it ends; a failure is logged.
boost::asio::awaitable<void> rest_connection_task(Http2Driver driver);

// Keeps the node table and target in step with a node's event.
void rest_apply_event(RestClient& client, const cluster::NodeEvent& event);

// "404 Not Found"; "<unknown status code>" after the digits for a code
// without a registered phrase.
std::string status_text(int status);

}  // namespace kolda::rest::client
