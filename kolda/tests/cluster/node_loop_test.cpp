// The node loop and the listener start on the runtime, with short intervals
// and the in-memory bus; every wait is bounded by the test itself.
#include <chrono>

#include <gtest/gtest.h>

#include "kolda/cluster/node_loop.hpp"
#include "kolda/cluster/start.hpp"
#include "kolda_test/memory_bus.hpp"
#include "kolda_test/scripted_node.hpp"
#include "kolda_test/voter.hpp"
#include "logging/capture.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

using namespace kolda_test;
using namespace std::chrono_literals;

// This limit applies to a single wait, not to a whole test, so a test with several waits in a row
// can take a multiple of it before it fails.
constexpr auto bound = 5s;

// Waits for the next event, at most `bound`; nullopt when the channel closed or time ran out.
boost::asio::awaitable<std::optional<NodeEvent>> next_event(EventReceiver& events, bool& timed_out) {
    // Two levels of emptiness come back: the outer one means the time ran out, the inner one that
    // the channel closed. Both become nullopt for the caller, and `timed_out` is what tells them
    // apart. It is overwritten on each call, so after a loop it speaks for the last wait.
    auto received = co_await runtime::timeout(bound, events.recv());
    timed_out = !received;
    co_return received ? std::move(*received) : std::nullopt;
}

// Polls the condition every 5 ms. The condition is tested before the deadline, so one that already
// holds returns true without sleeping, and one that turns true during the last sleep still counts.
boost::asio::awaitable<bool> wait_until(std::function<bool()> done) {
    const auto deadline = runtime::Clock::now() + bound;
    while (!done()) {
        if (runtime::Clock::now() > deadline) co_return false;
        co_await runtime::sleep(5ms);
    }
    co_return true;
}

// The test's ends of the node's channels, with the loop holding the other ends. `commands` is the
// sole sender, so giving it up closes the command channel and ends the loop. The bus is shared, so
// its counters can still be read once the node is gone.
struct LoopNode {
    std::shared_ptr<MemoryBus> bus = MemoryBus::make();
    CommandSender commands;
    EventReceiver events;
    DeliverySender deliveries;
    runtime::JoinHandle<void> task;
};

// A single voter (test-only) and a silent pooler member, whose entries the
// voter therefore keeps sending; the test sends the deliveries itself.
LoopNode start_single_voter() {
    auto bus = MemoryBus::make();
    NewNode joined;
    joined.node_id = NodeId{101};
    joined.map.nodes[NodeId{101}] = velk_address(101);
    joined.map.nodes[NodeId{5}] = tyrn_address(5);
    auto [command_sender, command_receiver] = runtime::mpsc::unbounded<NodeCommand>();
    auto [event_sender, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
    // Deliveries are bounded, so sending one is awaited and may suspend; commands are unbounded
    // and are sent without waiting.
    auto [delivery_sender, delivery_receiver] = runtime::mpsc::bounded<Delivery>(delivery_capacity);
    kolda::cluster::NodeConfig settings;
    settings.ip = velk_address(101).ip;
    // The node takes its place on the bus here, before its task exists, so the bus counts a member
    // as soon as this function returns.
    ClusterNode node = cluster_node_from_join(joined, settings, std::move(event_sender), {}, bus->join(101),
                                              SystemClock().now());
    // This has to come before the spawn: the next statement moves the node into its task, and from
    // then on the test reaches it through the channels alone.
    make_voter(node);
    auto task = runtime::spawn(cluster_node_loop(std::move(node), std::move(command_receiver),
                                                 std::move(delivery_receiver), std::make_shared<SystemClock>()));
    return LoopNode{bus, std::move(command_sender), std::move(event_receiver), std::move(delivery_sender),
                    std::move(task)};
}

TEST(NodeLoop, ABurstOfCommandsSendsNothingUntilTheNextDelivery) {
    logging::LogCapture capture;
    runtime::Runtime rt(2);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<void> {
        LoopNode node = start_single_voter();
        // The first pass elects the single voter.
        EXPECT_TRUE(co_await node.deliveries.send(Delivery{}));
        // Other events may come before the election result, so they are read and discarded until
        // LeaderChanged arrives.
        bool timed_out = false;
        for (;;) {
            auto event = co_await next_event(node.events, timed_out);
            if (!event || event->get_if<NodeEvent::LeaderChanged>()) break;
        }
        EXPECT_FALSE(timed_out);
        // The baseline is taken once the election has been reported, so that what the election
        // itself sent is not counted against the commands.
        const std::size_t sent_after_election = node.bus->sent();

        std::vector<runtime::oneshot::Receiver<errors::Result<Accepted, NodeError>>> replies;
        for (int i = 0; i < 5; ++i) {
            // `done_rx` goes away at the end of each round, because this test waits for the
            // proposals to be accepted and not for them to complete. The reply receivers are kept
            // in the vector for the loop below.
            auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<Accepted, NodeError>>();
            auto [done, done_rx] = runtime::oneshot::channel<Completion>();
            (void)node.commands.send(NodeCommand::ProposeLeaderReady{NodeId{101}, std::move(reply), std::move(done)});
            replies.push_back(std::move(reply_rx));
        }
        for (auto& reply : replies) {
            auto answered = co_await runtime::timeout(bound, reply.recv());
            // The three tests peel off one layer each: the wait did not time out, the reply
            // channel delivered a value, and that value is an acceptance and not a NodeError.
            EXPECT_TRUE(answered && *answered && **answered);
        }
        // Every command was handled at once, and nothing went out yet.
        EXPECT_EQ(node.bus->sent(), sent_after_election);

        EXPECT_TRUE(co_await node.deliveries.send(Delivery{}));
        // Five proposals mean at least five more messages. The comparison is `>=` because the
        // count covers everything the node sends, not just these entries.
        EXPECT_TRUE(co_await wait_until([&] { return node.bus->sent() >= sent_after_election + 5; }));
        // Assigning the sender of a throwaway channel destroys the real one. With no sender left
        // the loop ends, and the join below can finish.
        node.commands = CommandSender(runtime::mpsc::unbounded<NodeCommand>().first);
        co_await runtime::timeout(bound, node.task.join());
    });
    EXPECT_TRUE(result);
}

TEST(NodeLoop, ClosingTheLastCommandSenderEndsItWithOneStopped) {
    logging::LogCapture capture;
    runtime::Runtime rt(2);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<void> {
        LoopNode node = start_single_voter();
        // Declared outside the inner block so that `done_rx` outlives the shutdown; its outcome is
        // checked at the very end.
        auto [done, done_rx] = runtime::oneshot::channel<Completion>();
        {
            // A proposal that never completes: its completion receiver sees the channel closed.
            auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<Accepted, NodeError>>();
            (void)co_await node.deliveries.send(Delivery{});
            // The delivery and the proposal travel on different channels, so their order is not
            // fixed by sending one first. The pause gives the loop time to run the delivery's pass
            // before the proposal arrives.
            co_await runtime::sleep(50ms);
            (void)node.commands.send(NodeCommand::ProposeConfig{{}, std::move(reply), std::move(done)});
            (void)co_await runtime::timeout(bound, reply_rx.recv());
        }
        { CommandSender last = std::move(node.commands); }
        std::size_t stopped = 0;
        bool timed_out = false;
        // Draining until the channel closes, instead of stopping at the first Stopped, is what
        // lets the count below catch a second one.
        while (auto event = co_await next_event(node.events, timed_out)) {
            stopped += event->get_if<NodeEvent::Stopped>() != nullptr;
        }
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(stopped, 1u);
        EXPECT_TRUE(capture.contains("commands channel closed. stoping cluster node."));
        auto joined = co_await runtime::timeout(bound, node.task.join());
        EXPECT_TRUE(joined);
        // Read after the join, when the loop has finished and given up its transport.
        EXPECT_EQ(node.bus->joined(), 0u);
        auto completion = co_await runtime::timeout(bound, done_rx.recv());
        // The outer value is present, so the wait did not time out; the inner one is absent, so
        // the channel closed without a Completion.
        EXPECT_TRUE(completion && !*completion);
    });
    EXPECT_TRUE(result);
}

TEST(NodeLoop, AStoppedNodeEndsAndRefusesLaterCommands) {
    logging::LogCapture capture;
    runtime::Runtime rt(2);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto bus = MemoryBus::make();
        auto handle = cluster_start_listener(listener_join(), NodeConfig{tyrn_address(9).ip, {}, {}},
                                             bus_transport(bus, 9));
        EXPECT_TRUE(handle);
        // A coroutine cannot use the ASSERT macros, since they expand to a plain `return`. An
        // EXPECT followed by `co_return` does the same job.
        if (!handle) co_return;
        EXPECT_TRUE(handle->send(NodeCommand::Stop{}));
        std::vector<NodeEvent> seen;
        bool timed_out = false;
        while (auto event = co_await next_event(handle->events, timed_out)) seen.push_back(std::move(*event));
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(seen, std::vector<NodeEvent>{NodeEvent::Stopped{}});
        // Polled because a closed event channel does not by itself show that the node has left the
        // bus, and this test holds no task to join.
        EXPECT_TRUE(co_await wait_until([&] { return bus->joined() == 0; }));
        auto refused = handle->send(NodeCommand::SetMissingVelk{{}});
        EXPECT_FALSE(refused);
        if (!refused) EXPECT_EQ(refused.error().message(), "node is stopped");
    });
    EXPECT_TRUE(result);
}

TEST(NodeLoop, OurOwnRemovalEndsTheListener) {
    logging::LogCapture capture;
    runtime::Runtime rt(2);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto bus = MemoryBus::make();
        NewNode joined = listener_join();
        // For 40 ms `wake_period` gives 20 ms, far below the 5 s that a wait may last.
        joined.config.heartbeat_interval = kolda::state::config::Duration::from_millis(40);
        auto handle = cluster_start_listener(joined, NodeConfig{tyrn_address(9).ip, {}, {}}, bus_transport(bus, 9));
        EXPECT_TRUE(handle);
        if (!handle) co_return;
        // The leader's entry removing node 9, through the bus.
        auto leader = bus->join(1);
        // The leader's own endpoint counts as one, so two means that the listener has joined as
        // well. An entry flushed earlier could go out before the listener is there to receive it.
        EXPECT_TRUE(co_await wait_until([&] { return bus->joined() == 2; }));
        EXPECT_TRUE(leader->push_rpc(
            Rpc::AppendEntry{Term{3}, AppendEntry{LogIndex{3}, Term{3}, Term{3}, ClusterLog::RemoveNode{NodeId{9}}}}));
        // The entry follows index 3, so it becomes index 4. The header says that the leader has
        // already applied 4, which lets the listener apply the removal straight away.
        EXPECT_TRUE(leader->flush(header(1, 1, 4, 4)));
        std::vector<NodeEvent> seen;
        bool timed_out = false;
        while (auto event = co_await next_event(handle->events, timed_out)) seen.push_back(std::move(*event));
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(seen, (std::vector<NodeEvent>{NodeEvent::NodeRemoved{tyrn_address(9)}, NodeEvent::Stopped{}}));
        EXPECT_FALSE(handle->send(NodeCommand::SetMissingVelk{{}}));
    });
    EXPECT_TRUE(result);
}

TEST(ClusterStartListener, RefusesAJoinRecordItCannotStartFrom) {
    logging::LogCapture capture;
    runtime::Runtime rt(1);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto bus = MemoryBus::make();
        NewNode no_logs = listener_join();
        no_logs.logs.clear();
        auto empty = cluster_start_listener(no_logs, NodeConfig{tyrn_address(9).ip, {}, {}}, bus_transport(bus, 9));
        EXPECT_FALSE(empty);
        // The error texts name the condition that failed to hold, so an empty log list is reported
        // as "cluster logs not empty".
        if (!empty) EXPECT_EQ(empty.error().message(), "cluster logs not empty");
        // An IPv6 entry whose first four bytes equal our IPv4 address is not ours.
        NewNode v6 = listener_join();
        v6.map.nodes.erase(NodeId{9});
        // The remaining twelve bytes are zero. The first four match node 9's IPv4 address, so a
        // comparison that ignored the address family would wrongly find our entry.
        std::array<std::uint8_t, 16> bytes{10, 0, 1, 9};
        v6.map.nodes[NodeId{9}] = tyrn_address(9);
        v6.map.nodes[NodeId{9}].ip = connection::IpAddress::v6(bytes);
        auto missing = cluster_start_listener(v6, NodeConfig{tyrn_address(9).ip, {}, {}}, bus_transport(bus, 9));
        EXPECT_FALSE(missing);
        if (!missing) EXPECT_EQ(missing.error().message(), "node in cluster map");
        EXPECT_EQ(bus->joined(), 0u);
        // Nothing else in this lambda suspends, so without this statement it would not be a
        // coroutine and would not return its awaitable.
        co_return;
    });
    EXPECT_TRUE(result);
}

TEST(ClusterStartListener, LogsTheLastEntryAndReturnsBeforeTheNodeRuns) {
    logging::LogCapture capture;
    // With one thread the spawned node cannot run until this coroutine suspends. The checks before
    // the first `co_await` therefore see the state as the start function left it.
    runtime::Runtime rt(1);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<void> {
        auto bus = MemoryBus::make();
        NewNode joined = listener_join();
        joined.logs = {kolda::state::Log{LogIndex{7}, Term{3}, Term{3}, ClusterLog::LeaderReady{NodeId{1}}}};
        joined.applied_index = LogIndex{7};
        const auto ip = connection::IpAddress::v6({0xfd, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
        // The map entry and the NodeConfig below must carry the same address, since the start
        // looks for our own entry by it.
        joined.map.nodes[NodeId{9}].ip = ip;
        auto handle = cluster_start_listener(joined, NodeConfig{ip, {}, {}}, bus_transport(bus, 9));
        EXPECT_TRUE(handle);
        // The node has not run a pass yet.
        EXPECT_EQ(bus->sent(), 0u);
        EXPECT_TRUE(capture.contains("starting listener node@9 with term#3 and index#7."));
        EXPECT_TRUE(capture.contains("listener node@9 started with term#3 and commit index#7"));
        EXPECT_TRUE(co_await wait_until([&] { return bus->joined() == 1; }));
    });
    EXPECT_TRUE(result);
}

TEST(ClusterStartListener, AUdpSetUpFailureClosesTheEventChannel) {
    logging::LogCapture capture;
    runtime::Runtime rt(2);
    auto result = rt.block_on([&]() -> boost::asio::awaitable<void> {
        TransportFactory failing =
            [](const kolda::udp::config::Config&) -> errors::Result<TransportParts, kolda::udp::UdpConfigError> {
            return std::unexpected(kolda::udp::UdpConfigError(kolda::udp::udp_config_error_variants::InterfaceError{
                kolda::udp::InterfaceError(kolda::udp::interface_error_variants::NotFound{})}));
        };
        auto handle = cluster_start_listener(listener_join(), NodeConfig{tyrn_address(9).ip, {}, {}}, failing);
        // The start succeeds even though the factory fails, so the caller learns of the failure
        // from the closed channel and the log.
        EXPECT_TRUE(handle);
        if (!handle) co_return;
        bool timed_out = false;
        auto event = co_await next_event(handle->events, timed_out);
        EXPECT_FALSE(timed_out);
        // No event and no timeout together mean that the channel closed empty, without even a
        // Stopped.
        EXPECT_FALSE(event);
        EXPECT_TRUE(capture.contains("udp configuration error\nCaused by:\n  -> network interface error"));
        EXPECT_FALSE(handle->send(NodeCommand::Stop{}));
    });
    EXPECT_TRUE(result);
}

TEST(ClusterStartListener, ALeaderWithoutADatabasePortIsNotFollowedYet) {
    logging::LogCapture capture;
    NewNode joined = listener_join();
    joined.map.nodes[NodeId{1}].db_port.reset();
    ScriptedNode listener(joined);
    // NodeId 0 stands for no leader. The start goes on without one instead of failing.
    EXPECT_EQ(kolda::state::current_leader(listener.node().state), NodeId{0});
    EXPECT_TRUE(capture.contains("leader@1 of the cluster map cannot be followed (node #1 is listener)"));
    // The next leader claim sets it.
    listener.pass(100, {ReceivedMessage{header(2, 2, 3, 3), Rpc::Heartbeat{Term{3}}}});
    EXPECT_EQ(kolda::state::current_leader(listener.node().state), NodeId{2});
}

TEST(WakePeriod, IsHalfTheHeartbeatInWholeMilliseconds) {
    const auto period = [](std::uint64_t ms) {
        kolda::state::config::Config settings;
        settings.heartbeat_interval = kolda::state::config::Duration::from_millis(ms);
        return wake_period(settings);
    };
    EXPECT_EQ(period(1000), 500ms);
    // Half of 3 ms is 1.5 ms, which is cut down to 1.
    EXPECT_EQ(period(3), 1ms);
}

}  // namespace
