// The REST client's call loop, node rotation and event tracking.
#include "kolda/rest/client.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection/io_error_code.hpp"
#include "connection/socket_address_of.hpp"
#include "errors/error_chain.hpp"
#include "errors/text.hpp"
#include "kolda/rest/bodies.hpp"
#include "logging/logger.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace kolda::rest::client {

namespace {

// Sends a request to the node taken for the cluster's leader and tries further nodes until one
// answers 200, a final error turns up or no node qualifies. rest_call runs the loop: attempt
// connects when no connection is open, sends the request and returns the answer's head, and the
// status picks the next step. The steps share the client's node table, leader id, cursor, open
// connection and back-off. An open connection is used whatever the leader id says, so rotating or
// following a 417 also drops it. rest_apply_event changes the same table and leader from cluster
// events.
constexpr auto target = "kolda::rest::client";
namespace v = error_variants;

// Wraps plain text as an Http2 error for failures with no library error behind them: a missed
// answer deadline and a 417 whose leader is not accepted.
Error transport_text_error(std::string text) {
    return Error(v::Http2{errors::BoxedError(errors::TextError(std::move(text)))});
}

Error no_target_error(std::string text) {
    return Error(v::IO{errors::IoError::custom(errors::IoError::Kind::NotConnected, std::move(text))});
}

// Decides which nodes rotation may pick. The api_port is not looked at, so a node without one can
// be picked; connect then fails with NotConnected and rest_call rotates again.
bool eligible(const RestClient& client, const state::NodeAddress& node) {
    return node.role == state::NodeRole::VELK && node.db_port.has_value() && node.id != client.own_node;
}

// Asio has separate address types with fixed arrays of 16 and 4 bytes, so the octets are copied
// into the one that fits the address family.
boost::asio::ip::tcp::endpoint endpoint_of(const connection::IpSocketAddress& address) {
    if (address.is_v6()) {
        boost::asio::ip::address_v6::bytes_type bytes{};
        std::copy(address.octets().begin(), address.octets().end(), bytes.begin());
        return {boost::asio::ip::address_v6(bytes), address.port()};
    }
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::copy(address.octets().begin(), address.octets().end(), bytes.begin());
    return {boost::asio::ip::address_v4(bytes), address.port()};
}

// Opens the connection to the target; the error is a transport failure.
boost::asio::awaitable<errors::Result<void, Error>> connect(RestClient& client) {
    // The leader's address is looked up at each connect, so a leader set by rotation, a 417 or an
    // event counts from the next connection on.
    const auto address = rest_leader_api_address(client);
    if (!address) {
        co_return std::unexpected(
            no_target_error(fmt::format("node@{} has no api address", client.cluster_map.leader.value)));
    }
    TYRN_LOG_INFO(target, "http connecting to {}", address->to_string());
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::ip::tcp::socket socket(executor);
    // The result has two layers: the outer one is empty when attempt_limit runs out, the inner
    // tuple carries asio's error code. as_tuple makes a refused connection a value to test instead
    // of an exception.
    auto connected = co_await runtime::timeout(
        client.limits().attempt_limit,
        socket.async_connect(endpoint_of(*address), boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (!connected) {
        co_return std::unexpected(Error(v::IO{errors::IoError::custom(
            errors::IoError::Kind::TimedOut,
            fmt::format("no connection within {} ms", client.limits().attempt_limit.count()))}));
    }
    if (auto [error] = *connected; error) {
        co_return std::unexpected(Error(v::IO{connection::io_error_from(error)}));
    }
    auto shaken = co_await http2_handshake(std::move(socket), client.limits().max_body);
    if (!shaken) {
        co_return std::unexpected(Error(v::Http2{errors::BoxedError(std::move(shaken.error()))}));
    }
    // The spawned task does all reading on the connection. Without it Http2Handle::send would wait
    // for a head that nothing delivers.
    runtime::spawn(rest_connection_task(std::move(shaken->second)));
    client.open_connection = std::move(shaken->first);
    co_return errors::Result<void, Error>{};
}

// One attempt up to the answer's head.
boost::asio::awaitable<errors::Result<Http2Response, Error>> attempt(RestClient& client, const Http2Request& request) {
    if (!client.open_connection) {
        if (auto connected = co_await connect(client); !connected) {
            co_return std::unexpected(std::move(connected.error()));
        }
    }
    // The limit covers sending and the wait for the head, not the reading of the body. After a
    // timeout the connection is still open here; rest_call drops it by way of rest_next_node.
    auto answer = co_await runtime::timeout(client.limits().attempt_limit, client.open_connection->send(request));
    if (!answer) {
        co_return std::unexpected(
            transport_text_error(fmt::format("no answer within {} ms", client.limits().attempt_limit.count())));
    }
    if (!*answer) {
        co_return std::unexpected(Error(v::Http2{errors::BoxedError(std::move(answer->error()))}));
    }
    co_return std::move(**answer);
}

// What the 417 steps decide (not an aggregate: it crosses co_return).
struct Followed {
    // The default state means the leader was followed and the request can be repeated at once; the
    // other two outcomes are a failure that ends the call and a transport failure that makes
    // rest_call rotate.
    Followed() = default;
    explicit Followed(Error error) : failure(std::move(error)) {}
    static Followed transport() {
        Followed followed;
        followed.transport_failure = true;
        return followed;
    }
    std::optional<Error> failure;  // the call ends with it
    bool transport_failure = false;
};

// Reads the new leader's record from a 417 body and points the client at it. An unreadable body,
// bad JSON or a leader without an API port ends the whole call, whereas a leader the node table
// does not confirm counts as a refusal by the current node.
boost::asio::awaitable<Followed> follow_leader(RestClient& client, Http2Response& answer) {
    TYRN_LOG_INFO(target, "http 417: leader changed");
    auto body = co_await answer.body.collect();
    if (!body) {
        co_return Followed(Error(v::ReadBody{errors::BoxedError(std::move(body.error()))}));
    }
    auto leader = json_decode_node_address(*body);
    if (!leader) {
        co_return Followed(Error(v::Decode{std::move(leader.error())}));
    }
    if (!leader->api_port) {
        TYRN_LOG_ERROR(target, "http 417: new leader is node@{} with ip address {} dont have api port!",
                       leader->id.value, leader->ip.to_string());
        co_return Followed(Error(v::LeaderIsListener{leader->id, leader->ip}));
    }
    // The id and the ip must both match a table entry, so an answer cannot send the client to an
    // address the table does not hold. The port is not compared; it is taken from the answer.
    const auto known = client.cluster_map.nodes.find(leader->id);
    if (known == client.cluster_map.nodes.end() || known->second.ip != leader->ip) {
        const Error error = transport_text_error(
            fmt::format("http 417 names node@{} at {}, which the node table does not hold with that address",
                        leader->id.value, leader->ip.to_string()));
        TYRN_LOG_ERROR(target, "{}", errors::ErrorChain{error});
        co_return Followed::transport();
    }
    // The id is stored and logged before the record is moved into the table below.
    client.cluster_map.leader = leader->id;
    TYRN_LOG_INFO(target, "http 417: new leader is node@{} with address {}", leader->id.value,
                  connection::socket_address_of(leader->ip, *leader->api_port).to_string());
    client.cluster_map.nodes.insert_or_assign(leader->id, std::move(*leader));
    // The cursor follows the leader, so a later rotation starts with the node after it.
    client.cursor = rest_position_of(client, client.cluster_map.leader);
    // Without this the next attempt would reuse the connection to the node that answered 417.
    rest_drop_connection(client);
    co_return Followed();
}

}  // namespace

RestClient::RestClient(state::ClusterMap map, RestClientLimits limits) : cluster_map(std::move(map)), limits_(limits) {
    // The cursor starts at the leader, which is also the first node asked, even if eligible would
    // turn it down.
    cursor = rest_position_of(*this, cluster_map.leader);
}

// Doubles the pause up to max_back_off. With a first back-off of 100 ms and a maximum of 500 ms
// the pauses are 100, 200, 400, 500 and 500 ms. A stored zero selects the first back-off, since
// doubling zero would never grow.
std::chrono::milliseconds RestClient::next_back_off() noexcept {
    back_off_ = back_off_.count() == 0 ? limits_.first_back_off : std::min(back_off_ * 2, limits_.max_back_off);
    return back_off_;
}

// Gives the index of the id in the table's key order. An unknown id gives 0, the same as the first
// node, so the result does not tell whether the id was found.
std::size_t rest_position_of(const RestClient& client, state::NodeId id) {
    const auto& nodes = client.cluster_map.nodes;
    const auto found = nodes.find(id);
    return found == nodes.end() ? 0 : static_cast<std::size_t>(std::distance(nodes.begin(), found));
}

// Gives no address when the leader is not in the table or has no API port; connect turns that into
// NotConnected.
std::optional<connection::IpSocketAddress> rest_leader_api_address(const RestClient& client) {
    const auto found = client.cluster_map.nodes.find(client.cluster_map.leader);
    if (found == client.cluster_map.nodes.end() || !found->second.api_port) {
        return std::nullopt;
    }
    return connection::socket_address_of(found->second.ip, *found->second.api_port);
}

// Moves the leader to the next eligible node in key order, wrapping at the end. The connection is
// dropped even when no node is found, and then the leader stays as it was.
bool rest_next_node(RestClient& client) {
    rest_drop_connection(client);
    const auto& nodes = client.cluster_map.nodes;
    const std::size_t n = nodes.size();
    // One full round ends on the starting position: with three nodes and the cursor at 2 it looks
    // at 0, 1 and 2. A sole eligible node is therefore picked again. An empty table skips the
    // loop, which also avoids the modulo by zero.
    for (std::size_t step = 0; step < n; ++step) {
        client.cursor = (client.cursor + 1) % n;
        const auto& node = std::next(nodes.begin(), static_cast<std::ptrdiff_t>(client.cursor))->second;
        if (eligible(client, node)) {
            client.cluster_map.leader = node.id;
            return true;
        }
    }
    return false;
}

void rest_drop_connection(RestClient& client) { client.open_connection.reset(); }

// Repeats the request without a limit on attempts; it ends with a 200, a 420, a failure from
// follow_leader or a rotation that finds no node. Client and request are held by reference across
// the waits, so the caller must keep both alive until the call is done.
boost::asio::awaitable<errors::Result<Http2Response, Error>> rest_call(RestClient& client,
                                                                       const Http2Request& request) {
    for (;;) {
        // Set when this attempt refused or failed: the next one moves on after a pause.
        bool refused = false;
        auto answer = co_await attempt(client, request);
        // A failed connect, a missed deadline and a broken connection are logged and handled like
        // a refusal by the node.
        if (!answer) {
            TYRN_LOG_ERROR(target, "{}", errors::ErrorChain{answer.error()});
            refused = true;
        } else {
            switch (const int status = answer->status; status) {
                // The back-off is kept in the client and outlives a call, so success has to reset
                // it for the next one.
                case 200: client.reset_back_off(); co_return std::move(*answer);
                case 410:
                    TYRN_LOG_WARN(target, "http 410: log missed, try later");
                    co_await runtime::sleep(client.next_back_off());
                    // Goes round the outer loop and skips the rotation below, so the same node is
                    // asked again over the same connection.
                    continue;
                case 412:
                    TYRN_LOG_INFO(target, "http 412: node not ready, changing node");
                    refused = true;
                    break;
                case 417: {
                    auto followed = co_await follow_leader(client, *answer);
                    if (followed.failure) {
                        co_return std::unexpected(std::move(*followed.failure));
                    }
                    refused = followed.transport_failure;
                    if (!refused) {
                        // A followed leader is asked at once, with no pause and no growth of the
                        // back-off.
                        continue;
                    }
                    break;
                }
                case 420: {
                    // The text is either the body or a note on why it could not be read, so the
                    // error has a reason in both cases.
                    std::string reason = co_await rest_read_body(answer->body);
                    TYRN_LOG_ERROR(target, "http 420: {}. stopping", reason);
                    co_return std::unexpected(Error(v::BadRequest{std::move(reason)}));
                }
                case 530:
                    TYRN_LOG_WARN(target, "http 530: cluster leader is not elected, changing node");
                    refused = true;
                    break;
                case 531:
                    TYRN_LOG_WARN(target, "http 531: node removed from cluster, changing node");
                    // Erased before the rotation, so that the round cannot come back to this node.
                    client.cluster_map.nodes.erase(client.cluster_map.leader);
                    refused = true;
                    break;
                // Covers all other statuses, including 2xx and 3xx ones, as nothing but 200 counts
                // as success.
                default: {
                    const std::string body = co_await rest_read_body(answer->body);
                    TYRN_LOG_ERROR(target, "http {}: {}. changing node", status_text(status), body);
                    refused = true;
                    break;
                }
            }
        }
        if (refused) {
            // Rotation comes before the pause, so a call with no node left fails without waiting.
            if (!rest_next_node(client)) {
                co_return std::unexpected(no_target_error("no database node to send the request to"));
            }
            co_await runtime::sleep(client.next_back_off());
        }
    }
}

// Never fails: a read error or invalid UTF-8 is returned as text in place of the body, which suits
// logs and error reasons but cannot be told apart from real content.
boost::asio::awaitable<std::string> rest_read_body(Http2Body& body) {
    auto collected = co_await body.collect();
    if (!collected) {
        co_return fmt::format("cannot read response body: {}", collected.error().message());
    }
    if (const auto bad = errors::first_invalid_utf8(*collected)) {
        co_return fmt::format("cannot read response body as utf8: invalid utf-8 sequence at byte {}", *bad);
    }
    co_return std::move(*collected);
}

// Takes the driver by value so that the coroutine owns it while it runs. The failure is just
// logged here; send reports it to callers from the shared connection. Dropping the handle ends the
// run without an error.
boost::asio::awaitable<void> rest_connection_task(Http2Driver driver) {
    if (auto ended = co_await driver.run(); !ended) {
        TYRN_LOG_ERROR(target, "http2 connection failed: {}", ended.error().message());
    }
}

// Applies an event to the table and the leader id alone. The cursor and the open connection stay
// as they are, so a connection already open remains in use until it is dropped.
void rest_apply_event(RestClient& client, const cluster::NodeEvent& event) {
    using E = cluster::NodeEvent;
    auto& map = client.cluster_map;
    std::visit(errors::Overloaded{
                   [&](const E::NodeAdded& e) { map.nodes.insert_or_assign(e.address.id, e.address); },
                   [&](const E::VelkNodeReady& e) { map.nodes.insert_or_assign(e.address.id, e.address); },
                   [&](const E::VelkNodeDown& e) { map.nodes.insert_or_assign(e.address.id, e.address); },
                   [&](const E::NodeRemoved& e) {
                       map.nodes.erase(e.address.id);
                       if (map.leader == e.address.id) {
                           // Id 0 stands for no leader here. Unless the table holds a node 0, the
                           // next connect finds no address and rest_call starts rotating.
                           map.leader = state::NodeId{0};
                       }
                   },
                   [&](const E::LeaderLost&) { map.leader = state::NodeId{0}; },
                   [&](const E::LeaderChanged& e) { map.leader = e.leader; },
                   [](const auto&) {},
               },
               event.variant());
}

// Joins the number and its standard phrase for the log: 503 gives "503 Service Unavailable", while
// a code outside the table, such as 599, gives "599 <unknown status code>".
std::string status_text(int status) {
    static const std::map<int, const char*> phrases{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    const auto found = phrases.find(status);
    return fmt::format("{} {}", status, found == phrases.end() ? "<unknown status code>" : found->second);
}

}  // namespace kolda::rest::client
