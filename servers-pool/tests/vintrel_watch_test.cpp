// The vintrel watch task, fed events by the test, with the cluster's REST API
// played by an HTTP/2 stand-in on 127.0.0.1: the watches' moves, the
// read-only poll, the health check it starts, and the ways it ends.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "servers_pool/cluster/vintrel_watch.hpp"
#include "testkit/http2_stand_in.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/require.hpp"
#include "vintrel_fixture.hpp"

namespace servers_pool::cluster {
namespace {

using boost::asio::awaitable;
using kolda::cluster::NodeEvent;
using namespace vintrel_test;
using namespace std::chrono_literals;
using Reply = testkit::Http2StandIn::Reply;

// The pool's ends of a running watch task, and the test's end of its events
// and of the node's commands.
struct Watched {
    // Sending here drives the task. Dropping it ends the event channel, which makes the task leave
    // the cluster as a Stopped event does.
    kolda::cluster::EventSender events;
    MasterWatchReceiver primary;
    ReplicaWatchReceiver replicas;
    ReadonlyWatchReceiver readonly;
    // Receives what the health check tells the node, such as the database nodes that do not
    // answer.
    kolda::cluster::CommandReceiver commands;
    runtime::JoinHandle<void> task;
};

// Leader 1 (127.0.0.1:5432, the API of `api`), replica 2 (127.0.0.2:5433,
// the API of `api2`), database node 3 without a database port yet, and our
// node 7; the initial watches as the join leaves them.
Watched start_watch(testkit::Http2StandIn& api, testkit::Http2StandIn& api2,
                    std::chrono::milliseconds leave_limit = vintrel_leave_limit) {
    const auto map = map_of(1, {node(1, "127.0.0.1", NodeRole::VELK, 5432, api.port()),
                                node(2, "127.0.0.2", NodeRole::VELK, 5433, api2.port()),
                                node(3, "127.0.0.3", NodeRole::VELK), node(7, "198.51.100.1", NodeRole::TYRN)});
    auto [events, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
    auto [commands, command_receiver] = runtime::mpsc::unbounded<kolda::cluster::NodeCommand>();
    // The watches start with values that agree with the map: the leader's address as primary, node
    // 2's as the one replica. A starting value does not count as a change, so has_changed later
    // tells whether the task published anything.
    auto [primary, primary_receiver] = runtime::watch::channel<MasterWatchValue>(db("127.0.0.1", 5432));
    auto [replicas, replica_receiver] = runtime::watch::channel<VintrelReplicaSet>({db("127.0.0.2", 5433)});
    // Equals the fixture's scripted answer `[2, 1]` as a set, so the first fetch changes nothing
    // unless a test scripts another answer.
    auto [readonly, readonly_receiver] = runtime::watch::channel<ReadonlySet>({1, 2});
    kolda::rest::client::RestClient rest(map);
    rest.own_node = NodeId{7};
    // Needs a running runtime, which is why the tests call this from inside block_on. The task
    // takes the sending ends of the three watches with it, and their closing is how a test sees
    // that it has ended.
    auto task = runtime::spawn(vintrel_watch_task(VintrelWatchInputs{
        .settings = settings(),
        .rest = std::move(rest),
        .events = std::move(event_receiver),
        .replicas = std::move(replicas),
        .primary = std::move(primary),
        .readonly = std::move(readonly),
        .commands = std::move(commands),
        .own_id = NodeId{7},
        .leave_limit = leave_limit,
    }));
    return Watched{std::move(events),           std::move(primary_receiver),
                   std::move(replica_receiver), std::move(readonly_receiver),
                   std::move(command_receiver), std::move(task)};
}

// Waits until the stand-in has seen `count` requests of `method` `path`.
awaitable<bool> wait_requests(const testkit::Http2StandIn& api, const std::string& method, const std::string& path,
                              std::size_t count) {
    // One deadline for the whole wait, not one per round, so the polling every 10 ms cannot
    // stretch it.
    const auto deadline = runtime::Clock::now() + bound;
    for (;;) {
        std::size_t seen = 0;
        for (const auto& request : api.requests()) seen += request.method == method && request.path == path;
        if (seen >= count) co_return true;
        if (runtime::Clock::now() > deadline) co_return false;
        co_await runtime::sleep(10ms);
    }
}

std::size_t count_requests(const testkit::Http2StandIn& api, const std::string& method, const std::string& path) {
    std::size_t seen = 0;
    for (const auto& request : api.requests()) seen += request.method == method && request.path == path;
    return seen;
}

class VintrelWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The health check probes the database nodes: only loopback is used, in a namespace of our own.
        TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
        testkit::require(testkit::ip({"link", "set", "lo", "up"}));
        api = testkit::require(testkit::Http2StandIn::start());
        // A second loopback address gives replica 2 an API of its own, so requests to either node
        // are recorded apart.
        api2 = testkit::require(testkit::Http2StandIn::start("127.0.0.2"));
        for (auto* server : {api.get(), api2.get()}) {
            // Default answers for both nodes, as either may be the leader a request goes to. A
            // test that needs another answer scripts the path again.
            server->script("GET", "/sql/readonly", {{.status = 200, .body = "[2, 1]"}});
            server->script("DELETE", "/node/7", {{.status = 200}});
        }
    }
    Watched start(std::chrono::milliseconds leave_limit = vintrel_leave_limit) {
        return start_watch(*api, *api2, leave_limit);
    }
    // DELETEs of our node that reached either node's API.
    std::size_t deletes() const {
        // Summed over both nodes because the DELETE goes to the current leader: node 2 gets it
        // once it has taken over from node 1.
        return count_requests(*api, "DELETE", "/node/7") + count_requests(*api2, "DELETE", "/node/7");
    }
    std::unique_ptr<testkit::Http2StandIn> api;
    std::unique_ptr<testkit::Http2StandIn> api2;
};

NodeAddress velk(std::uint64_t id, const std::string& ip, std::optional<std::uint16_t> db = {}) {
    // The API port goes with the database port: without the second the node has neither. Such a
    // node models an event that does not know the database address.
    return node(id, ip, NodeRole::VELK, db, db ? std::optional<std::uint16_t>(8080) : std::nullopt);
}

// Sends a list of events followed by a stop, then compares the final value of both watches and
// whether each was notified. The two are separate: a known replica that reports ready leaves the
// set as it was but still notifies.
TEST_F(VintrelWatch, EventsMoveDatabaseAddressesBetweenThePrimaryAndTheReplicas) {
    struct Case {
        const char* name;
        std::vector<NodeEvent> events;
        std::optional<server::Address> primary;
        VintrelReplicaSet replicas;
        bool primary_notified;
        bool replicas_notified;
        // The DELETE at the stop goes to the leader the client then knows;
        // with none it cannot be sent.
        std::size_t deletes = 1;
    };
    const auto leader = db("127.0.0.1", 5432), second = db("127.0.0.2", 5433);
    // The takeover case traced: LeaderLost clears the primary and makes the replicas {leader,
    // second}; LeaderChanged records node 2 but leaves the primary empty; LeaderIsReady moves
    // second to the primary, which leaves {leader}. With LeaderChanged alone, while a leader is
    // known, the primary watch keeps the old address although it is among the replicas as well.
    const std::vector<Case> cases{
        {"VelkNodeReady adds its address",
         {NodeEvent::VelkNodeReady{velk(3, "127.0.0.3", 5434)}},
         leader,
         {second, db("127.0.0.3", 5434)},
         false,
         true},
        {"VelkNodeReady of a replica notifies all the same",
         {NodeEvent::VelkNodeReady{velk(2, "127.0.0.2", 5433)}},
         leader,
         {second},
         false,
         true},
        {"VelkNodeDown removes the address the table holds",
         {NodeEvent::VelkNodeDown{velk(2, "127.0.0.2")}},
         leader,
         {},
         false,
         true},
        {"VelkNodeDown and NodeRemoved of unknown nodes change nothing",
         {NodeEvent::VelkNodeDown{velk(5, "127.0.0.5")}, NodeEvent::NodeRemoved{velk(6, "127.0.0.6")}},
         leader,
         {second},
         false,
         false},
        {"NodeRemoved of another node removes its address",
         {NodeEvent::NodeRemoved{velk(2, "127.0.0.2", 5433)}},
         leader,
         {},
         false,
         true},
        {"LeaderLost: no primary, the old leader a replica",
         {NodeEvent::LeaderLost{kolda::state::Term{4}}},
         std::nullopt,
         {leader, second},
         true,
         true,
         0},
        {"LeaderChanged while a leader is known: the previous one a replica",
         {NodeEvent::LeaderChanged{NodeId{2}, kolda::state::Term{4}}},
         leader,
         {leader, second},
         false,
         true},
        {"a new leader ready: its address moves to the primary",
         {NodeEvent::LeaderLost{kolda::state::Term{4}}, NodeEvent::LeaderChanged{NodeId{2}, kolda::state::Term{4}},
          NodeEvent::LeaderIsReady{NodeId{2}}},
         second,
         {leader},
         true,
         true},
        {"LeaderIsReady takes the recorded leader, not the id it carries",
         {NodeEvent::LeaderIsReady{NodeId{2}}},
         leader,
         {second},
         true,
         true},
        {"other events change nothing",
         {NodeEvent::NodeAdded{node(8, "127.0.0.8", NodeRole::TYRN)}, NodeEvent::OwnNodeReady{},
          NodeEvent::NodesMissing{{NodeId{2}}}, NodeEvent::NodesReturned{{NodeId{2}}},
          NodeEvent::LogAdded{kolda::state::Log{}}},
         leader,
         {second},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        // Requests of earlier cases are still recorded, so the DELETE of this case is found as a
        // difference.
        const auto before = deletes();
        runtime::Runtime rt(2);
        auto watched = testkit::require(rt.block_on([&]() -> awaitable<Watched> {
            Watched w = start();
            for (const auto& event : c.events) (void)w.events.send(event);
            (void)w.events.send(NodeEvent::Stopped{});
            // The watch closes when the task lets go of its sending end, so nothing can change the
            // values after this. They stay readable on the receivers, which the checks below
            // depend on.
            EXPECT_TRUE(co_await wait_closed(w.replicas));
            co_return w;
        }));
        const auto primary = watched.primary.borrow();
        EXPECT_EQ(*primary, c.primary);
        EXPECT_EQ(primary.has_changed(), c.primary_notified);
        const auto replicas = watched.replicas.borrow();
        EXPECT_EQ(*replicas, c.replicas);
        EXPECT_EQ(replicas.has_changed(), c.replicas_notified);
        EXPECT_TRUE(logs.contains("[INFO] [servers_pool::cluster::vintrel] leaving vintrel"));
        EXPECT_EQ(deletes() - before, c.deletes);
        EXPECT_EQ(logs.contains("[ERROR] [servers_pool::cluster::vintrel] error removing node from cluster: "),
                  c.deletes == 0);
    }
}

// Covers the fetch made at the start of the task. A fetched list is compared as a set with the one
// held, so order and duplicates do not matter: `[2, 1, 2]` is {1, 2} and notifies nobody. After a
// failed fetch the old list stays in force.
TEST_F(VintrelWatch, TheReadonlyListIsFetchedAtOnceAndPublishedOnlyWhenItChanged) {
    struct Case {
        const char* name;
        Reply reply;
        ReadonlySet set;
        bool notified;
        const char* line;
    };
    const std::vector<Case> cases{
        {"the same set", {.status = 200, .body = "[2, 1, 2]"}, {1, 2}, false, nullptr},
        {"another set", {.status = 200, .body = "[3]"}, {3}, true, nullptr},
        {"a failure",
         {.status = 420, .body = "busy"},
         {1, 2},
         false,
         "[ERROR] [servers_pool::cluster::vintrel] error taking readonly statements: received 420 Bad Request: busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        // Scripting node 1's API is enough: it is the leader throughout this test, so the fetch
        // goes there.
        api->script("GET", "/sql/readonly", {c.reply});
        const auto before = count_requests(*api, "GET", "/sql/readonly");
        runtime::Runtime rt(2);
        auto watched = testkit::require(rt.block_on([&]() -> awaitable<Watched> {
            // Goes after `before` was taken, since the task may fetch as soon as it runs.
            Watched w = start();
            // The period is 15 s: only the first tick's fetch comes, and the
            // stop is handled after it.
            EXPECT_TRUE(co_await wait_requests(*api, "GET", "/sql/readonly", before + 1));
            (void)w.events.send(NodeEvent::Stopped{});
            EXPECT_TRUE(co_await wait_closed(w.readonly));
            co_return w;
        }));
        const auto readonly = watched.readonly.borrow();
        EXPECT_EQ(*readonly, c.set);
        EXPECT_EQ(readonly.has_changed(), c.notified);
        if (c.line != nullptr) EXPECT_TRUE(logs.contains(c.line));
        // An exact count, unlike the wait above, which is content with more: the failure must not
        // be retried before the next tick.
        EXPECT_EQ(count_requests(*api, "GET", "/sql/readonly"), before + 1);
    }
}

// The watch task starts the health check itself, and its findings reach the node as a
// SetMissingVelk command.
TEST_F(VintrelWatch, TheHealthCheckItStartsReportsTheDatabaseNodesThatFail) {
    runtime::Runtime rt(2);
    auto reported = testkit::require(rt.block_on([&]() -> awaitable<std::optional<kolda::state::NodeSet>> {
        Watched w = start();
        // Nothing listens on the database ports: both probed nodes fail.
        auto command = co_await runtime::timeout(bound, w.commands.recv());
        (void)w.events.send(NodeEvent::Stopped{});
        EXPECT_TRUE(co_await wait_closed(w.primary));
        // Two ways to have no command: the time ran out, or the channel closed without one. Both
        // give nothing back, which the assertion after the run reports.
        if (!command || !*command) co_return std::nullopt;
        auto* missing = (*command)->get_if<kolda::cluster::NodeCommand::SetMissingVelk>();
        if (missing == nullptr) co_return std::nullopt;
        co_return missing->ids;
    }));
    ASSERT_TRUE(reported);
    // Node 3 is left out because it has no database port to probe, and node 7 because it is no
    // database node. The outer parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(*reported, (kolda::state::NodeSet{NodeId{1}, NodeId{2}}));
}

// Covers the ends of the task other than a Stopped event. When the cluster has already removed our
// node there is nothing left to delete; when the events end, the task tries the DELETE, and
// neither an error nor silence in reply may keep it from ending.
TEST_F(VintrelWatch, EndsByLeavingOrAsRemoved) {
    struct Case {
        const char* name;
        bool own_removal;  // else: the event channel ends
        Reply delete_reply;
        // Bounds the wait for the DELETE's answer. The case that gets no answer shortens it to 500
        // ms so that the test need not sit out the usual limit.
        std::chrono::milliseconds leave_limit;
        const char* line;
        std::size_t deletes;
    };
    const std::vector<Case> cases{
        {"our node removed: no DELETE",
         true,
         {.status = 200},
         vintrel_leave_limit,
         "[ERROR] [servers_pool::cluster::vintrel] tyrn was removed from vintrel",
         0},
        {"the events end: DELETE",
         false,
         {.status = 200},
         vintrel_leave_limit,
         "[INFO] [servers_pool::cluster::vintrel] leaving vintrel",
         1},
        {"a DELETE that fails",
         false,
         {.status = 420, .body = "unknown node"},
         vintrel_leave_limit,
         "[ERROR] [servers_pool::cluster::vintrel] error removing node from cluster: received 420 Bad Request: unknown "
         "node",
         1},
        {"a DELETE never answered is bounded",
         false,
         {.hang = true},
         500ms,
         "[ERROR] [servers_pool::cluster::vintrel] error removing node from cluster: deadline has elapsed",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        // No case here changes the leader, so the DELETE goes to node 1 and its script alone needs
        // the reply.
        api->script("DELETE", "/node/7", {c.delete_reply});
        const auto before = deletes();
        runtime::Runtime rt(2);
        const bool closed = testkit::require(rt.block_on([&]() -> awaitable<bool> {
            Watched w = start(c.leave_limit);
            if (c.own_removal) {
                (void)w.events.send(NodeEvent::NodeRemoved{node(7, "198.51.100.1", NodeRole::TYRN)});
            } else {
                // Moves the sender into a local that dies at the end of this block, which closes
                // the event channel. Left in `w`, it would stay open until the coroutine returns
                // and the waits below would not see the task end.
                auto gone = std::move(w.events);
            }
            const bool all = co_await wait_closed(w.primary) && co_await wait_closed(w.replicas) &&
                             co_await wait_closed(w.readonly);
            // Closed watches show that the senders are gone; the join also requires the task
            // itself to finish, within `bound`.
            co_return all&& co_await runtime::timeout(bound, w.task.join());
        }));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(deletes() - before, c.deletes);
    }
}

}  // namespace
}  // namespace servers_pool::cluster
