// The vintrel join against a scripted leader over real multicast on a veth
// pair inside the test's own network namespace, with the cluster's REST API
// played by an HTTP/2 stand-in on 127.0.0.1.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "kolda_test/scripted_leader.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "servers_pool/cluster/vintrel.hpp"
#include "testkit/http2_stand_in.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/require.hpp"
#include "vintrel_fixture.hpp"

namespace servers_pool::cluster {
namespace {

using boost::asio::awaitable;
using namespace vintrel_test;
using Reply = testkit::Http2StandIn::Reply;

// Same group and port as the pooler's settings, but on v1, the other end of the pair from v0, so
// that each side hears the other.
kolda::udp::config::SocketConfig leader_socket() {
    auto config = settings().node.udp.socket;
    config.interface = "v1";
    return config;
}

std::vector<std::string> requests_of(const testkit::Http2StandIn& api) {
    std::vector<std::string> seen;
    for (const auto& request : api.requests()) seen.push_back(request.method + " " + request.path);
    return seen;
}

class VintrelJoin : public ::testing::Test {
protected:
    void SetUp() override {
        TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
        links_ = testkit::require(testkit::VethPairs::make());
        api = testkit::require(testkit::Http2StandIn::start());
        // Default answers for a join that works. A test that needs another answer scripts the same
        // path again.
        api->script("GET", "/info", {{.status = 200, .body = cluster_info_json()}});
        api->script("GET", "/sql/readonly", {{.status = 200, .body = "[1, -1, 1]"}});
    }
    std::optional<testkit::VethPairs> links_;

    // The leader on 127.0.0.1 with the stand-in as its API.
    NodeAddress leader(std::optional<std::uint16_t> db = 5432) const {
        return node(1, "127.0.0.1", NodeRole::VELK, db, api->port());
    }

    std::unique_ptr<testkit::Http2StandIn> api;
};

// What a join that succeeded left: the handle's values, and whether the
// pool's stop made the watch task leave.
struct Joined {
    std::optional<server::Address> primary;
    VintrelReplicaSet replicas;
    ReadonlySet readonly;
    std::vector<std::string> requests;  // those of the join itself
    bool left = false;
};

// Joins; on success stops the node as the pool does and waits for the watches to close.
awaitable<errors::Result<Joined, std::string>> join(const config::VintrelConfig& config, kolda::state::ClusterMap map,
                                                    testkit::Http2StandIn& api) {
    // Opened before the join starts, so the leader's socket is there when the node first asks.
    auto leader = testkit::require(kolda_test::ScriptedLeader::open(leader_socket()));
    // Spawned and not awaited, because the leader has to answer while vintrel_init is still
    // running.
    auto answered = runtime::spawn(leader.answer(std::move(map), 1, {}, bound));
    // The result is nested: the outer level is empty when the bound passes, the inner one holds
    // the handle or the join's error.
    auto handle = co_await runtime::timeout(bound, vintrel_init(config));
    // Awaited before the result is examined, so failed joins are also checked for an answered
    // leader, and the task is done with `leader` before this function returns.
    EXPECT_TRUE(co_await answered.join());
    if (!handle) co_return std::unexpected(std::string("the join did not end"));
    if (!*handle) co_return std::unexpected(errors::chain_text(handle->error()));
    Joined joined{.primary = (*handle)->primary,
                  .replicas = *(*handle)->replica_receiver.borrow(),
                  .readonly = (*handle)->readonly,
                  .requests = requests_of(api)};
    // The handle gives the primary and the read-only set twice, as plain values and as watches;
    // both must start out equal.
    EXPECT_EQ(*(*handle)->primary_receiver.borrow(), joined.primary);
    EXPECT_EQ(*(*handle)->readonly_receiver.borrow(), joined.readonly);
    (void)(*handle)->commands.send(kolda::cluster::NodeCommand::Stop{});
    // The handle is still alive, so its command sender is open and the closing watch is the effect
    // of the Stop, not of a dropped sender.
    joined.left = co_await wait_closed((*handle)->primary_receiver);
    co_return joined;
}

TEST_F(VintrelJoin, FindsOrAddsItsNodeAndTakesThePrimaryAndReplicasFromTheMap) {
    struct Case {
        const char* name;
        std::vector<NodeAddress> others;  // besides the leader
        std::optional<std::uint16_t> leader_db;
        // Empty when the map already lists our node, in which case no POST is expected.
        std::optional<std::uint64_t> added_as;  // POST /node answers with this id
        std::uint64_t own_id;
        // Only the beginning of the recorded requests is compared with these.
        std::vector<std::string> requests;
        std::optional<server::Address> primary;
        VintrelReplicaSet replicas;
    };
    const std::string add = "POST /node?ip=198.51.100.1&role=tyrn";
    // Our node is the one with both our address and the TYRN role. In the second case node 3
    // shares the address but is VELK, so 7 is chosen and 3 remains a replica. In the third, node 4
    // has the role but another address, so the node is added as 9; the POST's answer carries the
    // log state, and GET /info is not sent. In the last, a leader without a database port gives no
    // primary, while the replicas stay as they are.
    const std::vector<Case> cases{
        {"found by ip and role",
         {node(2, "127.0.0.2", NodeRole::VELK, 5433), node(7, "198.51.100.1", NodeRole::TYRN)},
         5432,
         {},
         7,
         {"GET /info", "GET /sql/readonly"},
         db("127.0.0.1", 5432),
         {db("127.0.0.2", 5433)}},
        {"a database node with our ip beside ours",
         {node(3, "198.51.100.1", NodeRole::VELK, 5434), node(7, "198.51.100.1", NodeRole::TYRN)},
         5432,
         {},
         7,
         {"GET /info", "GET /sql/readonly"},
         db("127.0.0.1", 5432),
         {db("198.51.100.1", 5434)}},
        {"not found",
         {node(2, "127.0.0.2", NodeRole::VELK, 5433), node(4, "127.0.0.4", NodeRole::TYRN)},
         5432,
         9,
         9,
         {add, "GET /sql/readonly"},
         db("127.0.0.1", 5432),
         {db("127.0.0.2", 5433)}},
        {"a leader without a database port",
         {node(2, "127.0.0.2", NodeRole::VELK, 5433), node(3, "127.0.0.3", NodeRole::VELK, 5434),
          node(7, "198.51.100.1", NodeRole::TYRN)},
         std::nullopt,
         {},
         7,
         {"GET /info", "GET /sql/readonly"},
         std::nullopt,
         {db("127.0.0.2", 5433), db("127.0.0.3", 5434)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the
        // checks below.
        logging::LogCapture logs;
        std::vector<NodeAddress> nodes = c.others;
        nodes.push_back(leader(c.leader_db));
        const auto map = map_of(1, nodes);
        if (c.added_as) {
            // Only the answer to the POST lists the new node; the map that the scripted leader
            // sends still lacks it.
            auto added = map;
            added.nodes[NodeId{*c.added_as}] = node(*c.added_as, "198.51.100.1", NodeRole::TYRN);
            api->script("POST", "/node?ip=198.51.100.1&role=tyrn",
                        {{.status = 200, .body = new_node_json(*c.added_as, added)}});
        }
        // Scripted per case because the path holds the node's own id, which is 7 or 9 here.
        api->script("DELETE", fmt::format("/node/{}", c.own_id), {{.status = 200}});
        const auto before = api->requests().size();

        runtime::Runtime rt(2);
        auto joined = testkit::require(rt.block_on(join(settings(), map, *api)));
        ASSERT_TRUE(joined) << joined.error();
        // The join's own requests; the watch task's first fetch may follow them already.
        std::vector<std::string> requests(joined->requests.begin() + static_cast<std::ptrdiff_t>(before),
                                          joined->requests.end());
        // Fatal, since the range below would otherwise run past the end of `requests`.
        ASSERT_GE(requests.size(), c.requests.size());
        EXPECT_EQ(std::vector(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(c.requests.size())),
                  c.requests);
        EXPECT_EQ(joined->primary, c.primary);
        EXPECT_EQ(joined->replicas, c.replicas);
        // The scripted body is [1, -1, 1]; the repeated 1 collapses in the set.
        EXPECT_EQ(joined->readonly, (ReadonlySet{1, -1}));
        EXPECT_TRUE(logs.contains("[INFO] [servers_pool::cluster::vintrel] initialize vintrel"));
        EXPECT_TRUE(logs.contains(
            fmt::format("[INFO] [servers_pool::cluster::vintrel] joined vintrel with node@{}", c.own_id)));
        // The line must appear when the node was found and must be absent when it was added.
        EXPECT_EQ(logs.contains(fmt::format("[INFO] [kolda::init] found our node@{} in the cluster map", c.own_id)),
                  !c.added_as);
        // The pool's stop: the node stops, the watch task leaves with a DELETE of our node.
        EXPECT_TRUE(joined->left);
        // Fetched again, because joined->requests was copied before the Stop. The DELETE has to be
        // recorded by the time the primary watch closes, as nothing waits for it after that.
        const auto all = requests_of(*api);
        EXPECT_EQ(all.back(), fmt::format("DELETE /node/{}", c.own_id));
    }
}

TEST_F(VintrelJoin, FailsWithoutAStartingNodeWhenItCannotBeAMember) {
    struct Case {
        const char* name;
        std::vector<NodeAddress> others;  // besides the leader
        // Path and answer of the one call that goes wrong; empty when the map alone is enough to
        // refuse the join.
        std::optional<std::pair<std::string, Reply>> reply;
        std::string error;
        // Compared exactly, unlike in the test above, because no watch task starts that could add
        // requests.
        std::vector<std::string> requests;
    };
    const std::string add = "/node?ip=198.51.100.1&role=tyrn";
    // Used in an answer that assigns id 9 but lists only the leader, so the node cannot find
    // itself in it.
    const auto without_us = map_of(1, {leader()});
    // The cases fail at successive points: on the map before any REST call, on a refused GET
    // /info, on an added node missing from the returned map, and on an answer whose log list is
    // empty.
    const std::vector<Case> cases{
        {"only a database node has our address",
         {node(3, "198.51.100.1", NodeRole::VELK, 5434, 8080)},
         {},
         "error initializing vintrel\nCaused by:\n  -> our address 198.51.100.1 belongs to database node@3 in the "
         "cluster map, and no tyrn node has it: give tyrn an address of its own",
         {}},
        {"a failed REST call",
         {node(7, "198.51.100.1", NodeRole::TYRN)},
         std::pair{std::string("/info"), Reply{.status = 420, .body = "no info"}},
         "error initializing vintrel\nCaused by:\n  -> unexpected rest api error\n  -> received 420 Bad Request: no "
         "info",
         {"GET /info"}},
        {"an answer that does not list us",
         {},
         std::pair{add, Reply{.status = 200, .body = new_node_json(9, without_us)}},
         "error initializing vintrel\nCaused by:\n  -> cannot start the cluster node from the cluster's answer\n  -> "
         "node in cluster map",
         {"POST " + add}},
        {"an answer without log entries",
         {node(7, "198.51.100.1", NodeRole::TYRN)},
         std::pair{std::string("/info"),
                   Reply{.status = 200, .body = R"({"term":3,"applied-index":2,"logs":[],"config":{}})"}},
         "error initializing vintrel\nCaused by:\n  -> cannot start the cluster node from the cluster's answer\n  -> "
         "cluster logs not empty",
         {"GET /info"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        // Answers stay scripted for later cases. The failing /info does not disturb the third
        // case, which sends only the POST, and the fourth scripts its own.
        if (c.reply) api->script(c.reply->first == "/info" ? "GET" : "POST", c.reply->first, {c.reply->second});
        std::vector<NodeAddress> nodes = c.others;
        nodes.push_back(leader());
        const auto before = api->requests().size();
        runtime::Runtime rt(2);
        auto joined = testkit::require(rt.block_on(join(settings(), map_of(1, nodes), *api)));
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error(), c.error);
        const auto all = requests_of(*api);
        EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.requests);
        // The join has to give up before the node begins listening.
        EXPECT_FALSE(logs.contains("starting listener node@"));
    }
}

TEST_F(VintrelJoin, AFailedReadonlyFetchEndsTheJoinAndStopsTheNode) {
    // This fetch comes after GET /info, when the node is already running, so the failed join has
    // something to stop.
    api->script("GET", "/sql/readonly", {{.status = 420, .body = "no list"}});
    const auto map = map_of(1, {leader(), node(7, "198.51.100.1", NodeRole::TYRN)});
    logging::LogCapture logs;
    runtime::Runtime rt(2);
    auto joined = testkit::require(rt.block_on(join(settings(), map, *api)));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "error taking readonly statements\nCaused by:\n  -> received 420 Bad Request: no list");
    // The node stops on its own time after the join has returned its error, so the log is polled
    // until the bound. It runs on the same runtime, where the node's tasks live, and the temporary
    // closure lasts until block_on returns, which keeps the captured references valid.
    const bool stopped = testkit::require(rt.block_on([&]() -> awaitable<bool> {
        const auto deadline = runtime::Clock::now() + bound;
        while (!logs.contains("commands channel closed. stoping cluster node.")) {
            if (runtime::Clock::now() > deadline) co_return false;
            co_await runtime::sleep(std::chrono::milliseconds(20));
        }
        co_return true;
    }));
    EXPECT_TRUE(stopped);
    // An exact match: this failure path sends no DELETE for the node it found.
    EXPECT_EQ(requests_of(*api), (std::vector<std::string>{"GET /info", "GET /sql/readonly"}));
}

}  // namespace
}  // namespace servers_pool::cluster
