// The REST client and its requests against stand-in HTTP/2 servers on 127.0.0.1.
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "kolda/rest/client.hpp"
#include "kolda/rest/requests.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "testkit/http2_stand_in.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"

namespace kolda::rest {
namespace {

using boost::asio::awaitable;
using client::RestClient;
using namespace std::chrono_literals;
using Reply = testkit::Http2StandIn::Reply;

// Every test node shares this address, so nodes differ only in id and port.
const auto loopback = *connection::IpAddress::parse("127.0.0.1");
// The smallest answer that decodes as cluster information: all four keys are required, but the
// list and the configuration may be empty.
const std::string info_body = R"({"term": 1, "applied-index": 2, "logs": [], "config": {}})";

// Builds a node that can be chosen as a target by default. Passing no database port makes it
// ineligible as the next node, and passing no API port leaves the client without an address to
// call.
state::NodeAddress velk(std::uint64_t id, std::optional<std::uint16_t> api_port,
                        std::optional<std::uint16_t> db_port = 5432) {
    state::NodeAddress node;
    node.id = state::NodeId{id};
    node.ip = loopback;
    node.role = state::NodeRole::VELK;
    node.db_port = db_port;
    node.api_port = api_port;
    node.info.id = node.id;
    return node;
}

// Built without a database port and with the other role, so the client must skip it when it looks
// for the next node.
state::NodeAddress tyrn(std::uint64_t id, std::uint16_t api_port) {
    auto node = velk(id, api_port, std::nullopt);
    node.role = state::NodeRole::TYRN;
    return node;
}

// The given leader is the client's first target, whether or not it is in the table. The limits are
// short to keep the tests quick: 300 ms to wait for an answer, 64 KiB for a body, and pauses that
// grow from 5 ms to at most 40 ms.
RestClient make_client(std::vector<state::NodeAddress> nodes, std::uint64_t leader) {
    state::ClusterMap map;
    map.leader = state::NodeId{leader};
    for (auto& node : nodes) {
        // std::move is only a cast here, so node.id in the same call still refers to an intact
        // node.
        map.nodes.emplace(node.id, std::move(node));
    }
    return RestClient(std::move(map), client::RestClientLimits{300ms, 64 * 1024, 5ms, 40ms});
}

std::unique_ptr<testkit::Http2StandIn> stand_in() { return testkit::require(testkit::Http2StandIn::start()); }

// Runs the test's coroutine within the test's own bound; the client's
// connection is dropped before the runtime goes.
template <typename F>
auto run(RestClient& rest, F body) {
    using T = typename runtime::detail::awaitable_value<std::invoke_result_t<F&>>::type;
    runtime::Runtime rt(1);
    auto result = rt.block_on([&]() -> awaitable<T> {
        // The 10 s bound is far above every client limit, so it ends only a call that is stuck and
        // would otherwise hang the whole test program.
        auto bounded = co_await runtime::timeout(10s, body());
        if (!bounded) {
            // ADD_FAILURE is used because the fatal ASSERT macros contain a plain return, which a
            // coroutine does not allow. The default value returned next lets the caller go on to
            // its own checks.
            ADD_FAILURE() << "the call did not end within 10 s";
            client::rest_drop_connection(rest);
            co_return T{};
        }
        // The early return above has its own copy of this call, so both ways out drop the
        // connection while the runtime is still alive.
        client::rest_drop_connection(rest);
        co_return std::move(*bounded);
    });
    // block_on can fail by itself, apart from whatever the body returned, and then there is no
    // value to move out.
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? std::move(*result) : T{};
}

// The start of the log line written for each new connection; counting it tells how often the
// client connected to this server.
std::string connecting(const testkit::Http2StandIn& server) { return "http connecting to " + server.authority(); }

TEST(RestClient, ASecondCallReusesTheConnection) {
    logging::LogCapture logs;
    auto a = stand_in();
    // A single scripted reply serves both calls, so a script's last reply is repeated once the
    // list is used up.
    a->script("GET", "/info", {{.status = 200, .body = info_body}});
    auto rest = make_client({velk(1, a->port())}, 1);
    const bool both = run(rest, [&]() -> awaitable<bool> {
        auto first = co_await rest_get_info(rest);
        auto second = co_await rest_get_info(rest);
        co_return first&& second && first->term == state::Term{1};
    });
    EXPECT_TRUE(both);
    EXPECT_EQ(logs.count_containing(connecting(*a)), 1u);
    const auto seen = a->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, 1);
    EXPECT_EQ(seen[1].authority, a->authority());
    EXPECT_EQ(seen[1].path, "/info");
}

// A 410 is retried inside the same call, on the same node and the same connection. The caller sees
// only the later success.
TEST(RestClient, A410RepeatsOnTheSameConnection) {
    logging::LogCapture logs;
    auto a = stand_in();
    // Replies are handed out in order: the first request gets 410 and the repeat gets 200.
    a->script("GET", "/info", {{.status = 410}, {.status = 200, .body = info_body}});
    auto rest = make_client({velk(1, a->port())}, 1);
    EXPECT_TRUE(run(rest, [&]() -> awaitable<bool> { co_return (co_await rest_get_info(rest)).has_value(); }));
    EXPECT_TRUE(logs.contains("[WARN] [kolda::rest::client] http 410: log missed, try later"));
    EXPECT_EQ(logs.count_containing(connecting(*a)), 1u);
    ASSERT_EQ(a->requests().size(), 2u);
    EXPECT_EQ(a->requests()[1].connection, 1);
}

// Each status in the table makes the client give up its current target and repeat the request at
// the next eligible node, so the caller still gets a value. The rows differ in the log line and in
// whether the old target stays in the node table.
TEST(RestClient, RefusingStatusesMoveTheTargetToTheNextDatabaseNode) {
    struct Case {
        int status;
        std::string line;
        // True only for 531, which says that the node has left the cluster; keeping it would let
        // the client choose it again later.
        bool removes_target;
    };
    // Statuses without a wording of their own share one form, made of the code, its name and the
    // body. The rows for 204 and 299 show that a success code other than 200 is refused too, and
    // with an empty body nothing stands between the colon and the full stop.
    const std::vector<Case> cases{
        {412, "[INFO] [kolda::rest::client] http 412: node not ready, changing node", false},
        {530, "[WARN] [kolda::rest::client] http 530: cluster leader is not elected, changing node", false},
        {531, "[WARN] [kolda::rest::client] http 531: node removed from cluster, changing node", true},
        {204, "[ERROR] [kolda::rest::client] http 204 No Content: . changing node", false},
        {404, "[ERROR] [kolda::rest::client] http 404 Not Found: gone away. changing node", false},
        {299, "[ERROR] [kolda::rest::client] http 299 <unknown status code>: . changing node", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        logging::LogCapture logs;
        // Fresh servers for each row keep the request lists checked below free of requests from
        // earlier rows.
        auto a = stand_in(), b = stand_in(), c_node = stand_in(), d = stand_in();
        // Only the 404 reply has a body, and its "gone away" must turn up in the expected log
        // line.
        a->script("GET", "/info", {{.status = c.status, .body = c.status == 404 ? "gone away" : ""}});
        d->script("GET", "/info", {{.status = 200, .body = info_body}});
        // B is a pooler, C has no database port: neither is eligible.
        auto rest = make_client(
            {velk(1, a->port()), tyrn(2, b->port()), velk(3, c_node->port(), std::nullopt), velk(4, d->port())}, 1);
        EXPECT_TRUE(run(rest, [&]() -> awaitable<bool> { co_return (co_await rest_get_info(rest)).has_value(); }));
        EXPECT_TRUE(logs.contains(c.line));
        // From leader 1 the search passes over nodes 2 and 3 and stops at 4, which is also stored
        // as the new leader.
        EXPECT_EQ(rest.cluster_map.leader, state::NodeId{4});
        EXPECT_EQ(rest.cluster_map.nodes.contains(state::NodeId{1}), !c.removes_target);
        ASSERT_EQ(d->requests().size(), 1u);
        // The repeat carries the URL the request was built with.
        EXPECT_EQ(d->requests()[0].authority, a->authority());
        EXPECT_TRUE(b->requests().empty());
        EXPECT_TRUE(c_node->requests().empty());
    }
}

// With one node in the table the search for the next one comes back to where it started. It still
// counts as a change of node, so the old connection is given up and a second one opened.
TEST(RestClient, TheOnlyEligibleNodeIsTakenAgainOnANewConnection) {
    logging::LogCapture logs;
    auto a = stand_in();
    a->script("GET", "/info", {{.status = 530}, {.status = 200, .body = info_body}});
    auto rest = make_client({velk(1, a->port())}, 1);
    EXPECT_TRUE(run(rest, [&]() -> awaitable<bool> { co_return (co_await rest_get_info(rest)).has_value(); }));
    EXPECT_EQ(logs.count_containing(connecting(*a)), 2u);
    ASSERT_EQ(a->requests().size(), 2u);
    EXPECT_EQ(a->requests()[1].connection, 2);
}

TEST(RestClient, OwnNodeIsNeverChosen) {
    auto a = stand_in(), b = stand_in();
    // Two replies are scripted because the node that refuses is also the one that must answer in
    // the end.
    a->script("GET", "/info", {{.status = 412}, {.status = 200, .body = info_body}});
    b->script("GET", "/info", {{.status = 200, .body = info_body}});
    auto rest = make_client({velk(1, a->port()), velk(2, b->port())}, 1);
    // Node 2 has the right role and both ports, so this setting is the only thing that keeps it
    // from being chosen after the 412.
    rest.own_node = state::NodeId{2};
    EXPECT_TRUE(run(rest, [&]() -> awaitable<bool> { co_return (co_await rest_get_info(rest)).has_value(); }));
    EXPECT_TRUE(b->requests().empty());
    EXPECT_EQ(a->requests().size(), 2u);
}

// A 417 carries the new leader as a node address in its body. The client follows it directly
// instead of searching for the next node, provided that the table already holds that node under
// the same ip.
TEST(RestClient, A417MovesToTheNamedLeaderOfTheTable) {
    logging::LogCapture logs;
    auto a = stand_in(), d = stand_in();
    const std::string leader = fmt::format(
        R"({{"id": 4, "ip": "127.0.0.1", "role": "velk", "db-port": 5432, "api-port": {},
           "info": {{"id": 4, "ci": 0, "ai": 0, "mi": 0, "l": 4, "m": [], "mdb": []}}}})",
        d->port());
    a->script("GET", "/info", {{.status = 417, .body = leader}});
    d->script("GET", "/info", {{.status = 200, .body = info_body}});
    // Node 4 is known at first without its API port.
    auto rest = make_client({velk(1, a->port()), velk(4, std::nullopt)}, 1);
    EXPECT_TRUE(run(rest, [&]() -> awaitable<bool> { co_return (co_await rest_get_info(rest)).has_value(); }));
    EXPECT_TRUE(logs.contains("http 417: leader changed"));
    EXPECT_TRUE(logs.contains(fmt::format("http 417: new leader is node@4 with address {}", d->authority())));
    EXPECT_EQ(rest.cluster_map.leader, state::NodeId{4});
    // The port from the body is written into the table; without it node 4 would have no address to
    // call.
    EXPECT_EQ(rest.cluster_map.nodes.at(state::NodeId{4}).api_port, d->port());
    // The cursor moves along with the leader: node 4 is at position 1 of the table {1, 4}, counted
    // from 0.
    EXPECT_EQ(rest.cursor, 1u);
    ASSERT_EQ(d->requests().size(), 1u);
    EXPECT_EQ(d->requests()[0].authority, a->authority());
}

TEST(RestClient, A417ThatCannotBeFollowedEndsTheCallOrMovesOn) {
    // The api argument must be empty or a complete member with its trailing comma, since the info
    // member follows it directly.
    auto node_json = [](std::uint64_t id, const std::string& ip, const std::string& api) {
        return fmt::format(R"({{"id": {}, "ip": "{}", "role": "velk", {} "info": {{"id": {}, "ci": 0, "ai": 0,
                              "mi": 0, "l": 0, "m": [], "mdb": []}}}})",
                           id, ip, api, id);
    };
    struct Case {
        std::string body;
        std::string error;  // empty: the call moves to the next node and succeeds there
    };
    const std::vector<Case> cases{
        {node_json(7, "127.0.0.7", ""), "received listener as leader. node@7 with ip 127.0.0.7"},
        {"not json", "response deserialization error"},
        // Not in the table: a stray redirect is a transport failure.
        {node_json(9, "127.0.0.1", R"("api-port": 1,)"), ""},
        // In the table under another address.
        {node_json(2, "127.0.0.9", R"("api-port": 1,)"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        logging::LogCapture logs;
        auto a = stand_in(), b = stand_in();
        a->script("GET", "/info", {{.status = 417, .body = c.body}});
        b->script("GET", "/info", {{.status = 200, .body = info_body}});
        auto rest = make_client({velk(1, a->port()), velk(2, b->port())}, 1);
        // A copy taken before the call, to show that a 417 which ends in an error leaves the
        // leader and the nodes as they were.
        const auto before = rest.cluster_map;
        auto text = run(rest, [&]() -> awaitable<std::string> {
            auto info = co_await rest_get_info(rest);
            // Success is returned as an empty string, which matches the empty error in the rows
            // that move on.
            co_return info ? std::string() : info.error().message();
        });
        EXPECT_EQ(text, c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(rest.cluster_map, before);
            EXPECT_TRUE(b->requests().empty());
        } else {
            EXPECT_TRUE(logs.contains("which the node table does not hold with that address"));
            EXPECT_EQ(b->requests().size(), 1u);
        }
    }
}

// A 420 is final: the request is not repeated and the target does not change, but the client stays
// usable for further calls.
TEST(RestClient, A420EndsTheCallWithTheBodyAsReason) {
    struct Case {
        std::string body;
        std::string reason_start;
    };
    // The second body is not valid UTF-8, so a text about the failed reading takes the place of
    // the reason.
    for (const Case& c : {Case{"bad role", "bad role"}, Case{"\xff\xfe", "cannot read response body as utf8: "}}) {
        logging::LogCapture logs;
        auto a = stand_in();
        // The 200 waits behind the 420, so a client that retried by itself would return success
        // from the first call and fail the check below.
        a->script("GET", "/info", {{.status = 420, .body = c.body}, {.status = 200, .body = info_body}});
        auto rest = make_client({velk(1, a->port())}, 1);
        auto outcome = run(rest, [&]() -> awaitable<std::pair<std::string, bool>> {
            auto first = co_await rest_get_info(rest);
            const std::string text = first ? "" : first.error().message();
            auto second = co_await rest_get_info(rest);
            co_return std::pair(text, second.has_value());
        });
        // rfind with position 0 tests for a prefix, which leaves the rest of the UTF-8 message
        // open.
        EXPECT_EQ(outcome.first.rfind("received 420 Bad Request: " + c.reason_start, 0), 0u) << outcome.first;
        if (c.body == "bad role") {
            EXPECT_TRUE(logs.contains("[ERROR] [kolda::rest::client] http 420: bad role. stopping"));
        }
        EXPECT_TRUE(outcome.second);
        // One connection for both calls shows that a 420 does not close it.
        EXPECT_EQ(logs.count_containing(connecting(*a)), 1u);
    }
}

TEST(RestClient, ARefusedNodeIsLoggedAndTheNextTriedAfterAPause) {
    logging::LogCapture logs;
    auto d = stand_in();
    d->script("GET", "/info", {{.status = 200, .body = info_body}});
    // Nothing is started on this port, so connecting to it is refused at once.
    const auto closed_port = testkit::free_loopback_port();
    auto rest = make_client({velk(1, closed_port), velk(4, d->port())}, 1);
    const auto start = runtime::Clock::now();
    EXPECT_TRUE(run(rest, [&]() -> awaitable<bool> { co_return (co_await rest_get_info(rest)).has_value(); }));
    // Only a lower bound is checked, the first pause of 5 ms, because a busy machine may take any
    // longer time.
    EXPECT_GE(runtime::Clock::now() - start, 5ms);
    // The text after the arrow comes from the system and varies, so the match stops there.
    EXPECT_TRUE(logs.contains("[ERROR] [kolda::rest::client] tcp error\nCaused by:\n  -> "));
    EXPECT_EQ(d->requests().size(), 1u);
}

TEST(RestClient, WithEveryNodeRefusingTheCallWaitsBetweenAttempts) {
    logging::LogCapture logs;
    auto rest = make_client({velk(1, testkit::free_loopback_port()), velk(2, testkit::free_loopback_port())}, 1);
    const bool ended = run(rest, [&]() -> awaitable<bool> {
        // The client has no limit on attempts, so the test has to cut the call off. has_value() is
        // about the timeout, not the answer: a call that gave up with an error would also count as
        // ended.
        auto call = co_await runtime::timeout(400ms, rest_get_info(rest));
        co_return call.has_value();
    });
    EXPECT_FALSE(ended);
    const auto attempts = logs.count_containing("http connecting to");
    // 5, 10, 20, 40, 40, ... ms apart: about a dozen in 400 ms, not thousands.
    EXPECT_GE(attempts, 4u);
    // If connecting took no time, attempts would start at 0, 5, 15, 35 and 75 ms and then every 40
    // ms up to 395 ms, 13 in all. The bounds leave room for slower machines and still catch a loop
    // without pauses.
    EXPECT_LE(attempts, 20u);
}

TEST(RestClient, AnAnswerThatNeverComesIsATransportFailure) {
    logging::LogCapture logs;
    auto a = stand_in(), d = stand_in();
    // The server takes the request but does not reply, so only the client's own 300 ms limit can
    // end the wait and send it on to node 4.
    a->script("GET", "/info", {{.hang = true}});
    d->script("GET", "/info", {{.status = 200, .body = info_body}});
    auto rest = make_client({velk(1, a->port()), velk(4, d->port())}, 1);
    EXPECT_TRUE(run(rest, [&]() -> awaitable<bool> { co_return (co_await rest_get_info(rest)).has_value(); }));
    EXPECT_TRUE(logs.contains("http error\nCaused by:\n  -> no answer within 300 ms"));
    EXPECT_EQ(d->requests().size(), 1u);
}

TEST(RestClient, ATableWithoutAnEligibleNodeIsAnError) {
    auto b = stand_in();
    b->script("GET", "/info", {{.status = 412}});
    // The leader is used as the first target even though its role makes it ineligible as a next
    // node. Its 412 then starts a search that finds nothing, and the call ends with an error
    // instead of pausing and trying again.
    auto rest = make_client({tyrn(2, b->port())}, 2);
    auto text = run(rest, [&]() -> awaitable<std::string> {
        auto info = co_await rest_get_info(rest);
        co_return info ? std::string() : errors::chain_text(info.error());
    });
    EXPECT_EQ(text, "tcp error\nCaused by:\n  -> no database node to send the request to");
    // With an empty table the named leader has no address at all, so the call fails before any
    // connection, and with a different cause.
    auto without_target = make_client({}, 0);
    auto none = run(without_target, [&]() -> awaitable<std::string> {
        auto info = co_await rest_get_readonly(without_target);
        co_return info ? std::string() : errors::chain_text(info.error());
    });
    EXPECT_EQ(none, "tcp error\nCaused by:\n  -> node@0 has no api address");
}

TEST(RestRequests, EachRequestGoesToItsPathAndItsAnswerIsRead) {
    auto a = stand_in();
    // The path includes the query, so this also fixes the parameter order and the lower-case role
    // name.
    a->script("POST", "/node?ip=10.0.0.5&role=tyrn",
              {{.status = 200, .body = R"({"node-id": 5, "term": 1, "applied-index": 2, "logs": [],
                            "map": {"leader": 1, "nodes": {}}, "config": {}})"}});
    // This body is neither JSON nor valid UTF-8, and the call must still succeed: for a removal
    // the status alone decides.
    a->script("DELETE", "/node/42", {{.status = 200, .body = "whatever \xff"}});
    a->script("GET", "/sql/readonly", {{.status = 200, .body = "[1, -1, 1]"}});
    // Node 42 has no API port, so its removal can only be asked of the leader, node 1.
    auto rest = make_client({velk(1, a->port()), velk(42, std::nullopt)}, 1);
    auto ok = run(rest, [&]() -> awaitable<bool> {
        auto added = co_await rest_add_node(rest, *connection::IpAddress::parse("10.0.0.5"), state::NodeRole::TYRN);
        auto removed = co_await rest_remove_node(rest, state::NodeId{42});
        auto readonly = co_await rest_get_readonly(rest);
        // The results are tested before they are dereferenced, and the short-circuiting operators
        // make that order matter.
        co_return added && added->node_id == state::NodeId{5} &&
            removed&& readonly&&* readonly == state::ReadonlyHashes{1, -1};
    });
    EXPECT_TRUE(ok);
    // A successful removal also takes the node out of the client's own table, so it cannot be
    // picked as a later target.
    EXPECT_FALSE(rest.cluster_map.nodes.contains(state::NodeId{42}));
    const auto seen = a->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[0].authority, a->authority());
}

TEST(RestRequests, ABodyPastTheCapFailsWithTheReadError) {
    auto a = stand_in();
    // Past the test client's 64 KiB: several frames and window updates.
    std::string huge = "[" + std::string(200 * 1024, ' ') + "1]";
    // The body is 204803 bytes against a cap of 65536. It is valid JSON, a padded list holding 1,
    // so only its size can make the call fail.
    a->script("GET", "/sql/readonly", {{.status = 200, .body = huge}});
    auto rest = make_client({velk(1, a->port())}, 1);
    auto text = run(rest, [&]() -> awaitable<std::string> {
        auto readonly = co_await rest_get_readonly(rest);
        co_return readonly ? std::string() : errors::chain_text(readonly.error());
    });
    // A body that cannot be read ends the call with its own error, whereas an answer that does not
    // come in time sends the request to another node. The cause is left open by matching the
    // prefix only.
    EXPECT_EQ(text.rfind("error reading http response body\nCaused by:\n  -> ", 0), 0u) << text;
}

}  // namespace
}  // namespace kolda::rest
