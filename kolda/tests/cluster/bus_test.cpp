// Several nodes in one process over the in-memory bus: elections,
// replication, a listener that joins and follows, auto-remove, partitions.
#include <gtest/gtest.h>

#include "kolda_test/memory_bus.hpp"
#include "logging/capture.hpp"
#include "runtime/oneshot.hpp"

namespace {

using namespace kolda_test;

// Runs whole clusters inside one process and checks what the nodes agree on. The helpers start
// voters, elect a leader, propose entries and add a listener; they step the cluster with
// run_until, which ends when its condition holds or its limit is reached. Tests then read node
// state, maps and recorded events directly. A leader id of 0 means that there is no agreed leader,
// and events_of picks one kind of event while keeping its order.
template <typename T>
std::vector<T> events_of(const std::vector<NodeEvent>& events) {
    std::vector<T> found;
    for (const NodeEvent& event : events) {
        if (const T* held = event.get_if<T>()) found.push_back(*held);
    }
    return found;
}

// Voter ids 101, 102, ...: clear of the ids the leader gives joining nodes (its commit index + 2).
std::vector<std::uint64_t> ids(std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 1; i <= count; ++i) out.push_back(100 + i);
    return out;
}

// The list is taken by value, so the caller's own list stays as it was.
std::vector<std::uint64_t> with(std::vector<std::uint64_t> members, std::uint64_t more) {
    members.push_back(more);
    return members;
}

void start_voters(BusCluster& cluster, std::uint64_t count) {
    // Each voter is given the full list, its own id included.
    for (std::uint64_t id : ids(count)) cluster.add_voter(id, ids(count));
}

std::uint64_t elect(BusCluster& cluster) {
    // A timeout is recorded as a failure but does not stop the test; the caller then gets whatever
    // agreed_leader says, so 0 has to be expected.
    EXPECT_TRUE(cluster.run_until([&] { return cluster.agreed_leader() != 0; }, 60'000));
    return cluster.agreed_leader();
}

// Proposes LeaderReady on `leader` and steps until the leader applied it.
Accepted propose_leader_ready(BusCluster& cluster, std::uint64_t leader) {
    // Two channels: reply tells at once whether the proposal was accepted, done reports later what
    // became of the entry.
    auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<Accepted, NodeError>>();
    auto [done, done_rx] = runtime::oneshot::channel<Completion>();
    cluster.command(leader, NodeCommand::ProposeLeaderReady{NodeId{leader}, std::move(reply), std::move(done)});
    // No step lies between the command and this read, so the reply has to be there as soon as
    // command returns.
    auto accepted = reply_rx.try_recv();
    EXPECT_TRUE(accepted && *accepted) << (accepted && !*accepted ? accepted->error().message() : "no reply");
    EXPECT_TRUE(cluster.run_until([&] { return done_rx.try_recv().has_value(); }, 10'000));
    // After a refusal the caller gets a default Accepted, so the test can run on with the failure
    // already recorded.
    return accepted && *accepted ? **accepted : Accepted{};
}

// The pooler's join: the leader adds the node, and the listener starts
// from the join answer with the map as the leader knows it once applied.
std::uint64_t join_listener(BusCluster& cluster, std::uint64_t leader, connection::IpAddress ip) {
    auto [reply, reply_rx] = runtime::oneshot::channel<errors::Result<NewNode, NodeError>>();
    auto [done, done_rx] = runtime::oneshot::channel<Completion>();
    cluster.command(leader, NodeCommand::ProposeAddNode{ip, NodeRole::TYRN, std::move(reply), std::move(done)});
    auto joined = reply_rx.try_recv();
    // Covers both a missing reply and a refusal. The function returns a value and so cannot use
    // ASSERT; it returns 0, which callers can check for.
    if (!joined || !*joined) {
        ADD_FAILURE() << "the join was refused";
        return 0;
    }
    // The map is asked for only after the entry completed, so that it already shows the new node.
    EXPECT_TRUE(cluster.run_until([&] { return done_rx.try_recv().has_value(); }, 10'000));
    NewNode record = std::move(**joined);
    auto [map_reply, map_rx] = runtime::oneshot::channel<OwnClusterMap>();
    cluster.command(leader, NodeCommand::GetClusterMap{std::move(map_reply)});
    // Replaces the map of the join answer, which was given before the entry was applied.
    record.map = map_rx.try_recv()->map;
    kolda::cluster::NodeConfig settings;
    settings.ip = ip;
    cluster.add_listener(record, settings);
    return record.node_id.value;
}

TEST(BusCluster, VotersElectOneLeader) {
    // A single voter has to elect itself; 3 and 5 need the votes of others.
    for (std::uint64_t voters : {1, 3, 5}) {
        logging::LogCapture capture(logging::Level::Warn);
        BusCluster cluster;
        start_voters(cluster, voters);
        const std::uint64_t leader = elect(cluster);
        ASSERT_NE(leader, 0u) << voters;
        std::size_t leading = 0;
        for (std::uint64_t id : ids(voters)) {
            // Each true counts as 1, so a second node that also believes it leads would make the
            // sum 2.
            leading += kolda::state::is_leader(cluster.node(id).state);
            EXPECT_EQ(cluster.node(id).state.term, cluster.node(leader).state.term) << voters;
            const auto changed = events_of<NodeEvent::LeaderChanged>(cluster.events(id));
            ASSERT_FALSE(changed.empty()) << voters;
            // Only the last change is compared, since a node may have seen other leaders during
            // the election.
            EXPECT_EQ(changed.back().leader, NodeId{leader}) << voters;
        }
        EXPECT_EQ(leading, 1u) << voters;
        // It stays elected: heartbeats keep everyone following.
        cluster.run_until([] { return false; }, 10'000);
        EXPECT_EQ(cluster.agreed_leader(), leader) << voters;
    }
}

TEST(BusCluster, ALostLeaderIsReplaced) {
    logging::LogCapture capture(logging::Level::Warn);
    BusCluster cluster;
    start_voters(cluster, 3);
    const std::uint64_t old_leader = elect(cluster);
    // Read before the crash, to compare with the successor's term later.
    const Term old_term = cluster.node(old_leader).state.term;
    cluster.crash(old_leader);
    // Both halves are needed: 0 would mean no agreement, and the old id would only repeat the
    // state from before the crash.
    ASSERT_TRUE(cluster.run_until([&] { return cluster.agreed_leader() != 0 && cluster.agreed_leader() != old_leader; },
                                  60'000));
    const std::uint64_t new_leader = cluster.agreed_leader();
    EXPECT_GT(cluster.node(new_leader).state.term, old_term);
    for (std::uint64_t id : ids(3)) {
        if (id == old_leader) continue;
        EXPECT_FALSE(events_of<NodeEvent::LeaderLost>(cluster.events(id)).empty()) << id;
        const auto missing = events_of<NodeEvent::NodesMissing>(cluster.events(id));
        ASSERT_FALSE(missing.empty()) << id;
        // The first report is the one that must name the crashed node; later ones are not looked
        // at.
        EXPECT_TRUE(missing.front().ids.contains(NodeId{old_leader})) << id;
    }
}

TEST(BusCluster, CommandsAreReplicatedToEveryMemberAndAJoinedListener) {
    logging::LogCapture capture(logging::Level::Warn);
    BusCluster cluster;
    start_voters(cluster, 3);
    const std::uint64_t leader = elect(cluster);
    const std::uint64_t listener = join_listener(cluster, leader, connection::IpAddress::v4({10, 0, 1, 200}));
    ASSERT_NE(listener, 0u);
    EXPECT_TRUE(cluster.node(listener).state.listener);

    // The index of this entry is the mark that each member, the listener included, has to reach.
    const Accepted ready = propose_leader_ready(cluster, leader);
    ASSERT_TRUE(cluster.run_until(
        [&] {
            for (std::uint64_t id : with(ids(3), listener)) {
                // One member that lags behind is enough to keep stepping.
                if (cluster.node(id).state.applied_index < ready.index) return false;
            }
            return true;
        },
        10'000));
    for (std::uint64_t id : with(ids(3), listener)) {
        const auto ready_events = events_of<NodeEvent::LeaderIsReady>(cluster.events(id));
        // Exactly one event per node: neither lost nor applied twice.
        ASSERT_EQ(ready_events.size(), 1u) << id;
        EXPECT_EQ(ready_events[0].id, NodeId{leader}) << id;
        // The voters learnt of the pooler node; it knows itself from its map.
        EXPECT_TRUE(cluster.node(id).map.contains(NodeId{listener})) << id;
    }
    // The listener follows the leader, never votes, and every member counts it as no voter.
    EXPECT_EQ(kolda::state::current_leader(cluster.node(listener).state), NodeId{leader});
    EXPECT_TRUE(cluster.node(leader).state.nodes.at(NodeId{listener}).listener);
    // Four nodes are known by now, but the listener does not count towards the majority.
    EXPECT_EQ(kolda::state::voters(cluster.node(leader).state), 3u);
    // Only the leader's entries went out: the logs are the same everywhere.
    EXPECT_EQ(kolda::state::buffered_logs(cluster.node(listener).state.log).back(),
              kolda::state::buffered_logs(cluster.node(leader).state.log).back());
}

TEST(BusCluster, ASilentMemberIsRemovedAndLeavesTheMissingSets) {
    logging::LogCapture capture(logging::Level::Warn);
    kolda::state::config::Config settings;
    settings.autoremove_enabled = true;
    settings.autoremove_minimum = 3;
    settings.remove_interval = kolda::state::config::Duration::from_secs(1);
    BusCluster cluster(settings);
    start_voters(cluster, 4);
    const std::uint64_t leader = elect(cluster);
    // Picks a member that is not leading: 103 if 104 leads, otherwise 104. The crash therefore
    // tests removal and not a new election.
    const std::uint64_t silent = leader == 104 ? 103 : 104;
    cluster.crash(silent);
    ASSERT_TRUE(cluster.run_until(
        [&] {
            for (std::uint64_t id : ids(4)) {
                if (id == silent) continue;
                // The removal must have reached each survivor, not just the leader that proposed
                // it.
                if (events_of<NodeEvent::NodeRemoved>(cluster.events(id)).empty()) return false;
            }
            return true;
        },
        30'000));
    // The condition is never true, so the cluster runs for the full limit. A second removal would
    // show up in this time.
    cluster.run_until([] { return false; }, 5'000);
    for (std::uint64_t id : ids(4)) {
        if (id == silent) continue;
        const auto removed = events_of<NodeEvent::NodeRemoved>(cluster.events(id));
        ASSERT_EQ(removed.size(), 1u) << id;
        EXPECT_EQ(removed[0].address.id, NodeId{silent});
        // Removal has to clear the node from the missing sets too, or it would go on being
        // reported as silent.
        EXPECT_FALSE(cluster.node(id).state.missing.contains(NodeId{silent})) << id;
        EXPECT_FALSE(cluster.node(id).state.missing_voters.contains(NodeId{silent})) << id;
        EXPECT_FALSE(cluster.node(id).map.contains(NodeId{silent})) << id;
    }
    // Three members are not above the minimum: nobody else goes, and the leader stays.
    EXPECT_EQ(cluster.agreed_leader(), leader);
}

TEST(BusCluster, APartitionThatHealsEndsWithOneLeaderTheListenerFollows) {
    logging::LogCapture capture(logging::Level::Warn);
    BusCluster cluster;
    start_voters(cluster, 3);
    const std::uint64_t old_leader = elect(cluster);
    const std::uint64_t listener = join_listener(cluster, old_leader, connection::IpAddress::v4({10, 0, 1, 200}));
    // Gives the new listener time to settle before the network is split.
    cluster.run_until([] { return false; }, 2'000);

    // The old leader and the listener on one side, the two other voters on the other.
    cluster.bus().partition({old_leader, listener});
    std::vector<std::uint64_t> majority;
    for (std::uint64_t id : ids(3)) {
        if (id != old_leader) majority.push_back(id);
    }
    // Asks just the two voters cut off from the old leader and gives 0 until they have a leader of
    // their own.
    auto majority_leader = [&]() -> std::uint64_t {
        const NodeId a = kolda::state::current_leader(cluster.node(majority[0]).state);
        const NodeId b = kolda::state::current_leader(cluster.node(majority[1]).state);
        // After the split both may still name the old leader, so agreement alone is not enough:
        // the leader must be one of the two.
        if (a != b || (a.value != majority[0] && a.value != majority[1])) return 0;
        // Being named by both is not enough either; the node itself must have taken the role.
        return kolda::state::is_leader(cluster.node(a.value).state) ? a.value : 0;
    };
    ASSERT_TRUE(cluster.run_until([&] { return majority_leader() != 0; }, 60'000));
    const std::uint64_t new_leader = majority_leader();
    // Committed by the majority while the listener is cut off, so the listener can learn of it
    // only after the partition heals.
    const Accepted ready = propose_leader_ready(cluster, new_leader);

    cluster.bus().heal();
    // Waits for three things: the whole cluster agrees on the new leader, the listener follows it,
    // and the listener has applied the entry it missed.
    ASSERT_TRUE(cluster.run_until(
        [&] {
            return cluster.agreed_leader() == new_leader &&
                   kolda::state::current_leader(cluster.node(listener).state) == NodeId{new_leader} &&
                   cluster.node(listener).state.applied_index >= ready.index;
        },
        60'000));
    // The listener reported the new leader before anything of its log.
    const auto& seen = cluster.events(listener);
    std::optional<std::size_t> changed_at;
    std::optional<std::size_t> ready_at;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto* changed = seen[i].get_if<NodeEvent::LeaderChanged>();
        // Keeps the position of the first report that names the new leader; changes to other
        // leaders are ignored.
        if (changed && changed->leader == NodeId{new_leader} && !changed_at) changed_at = i;
        const auto* is_ready = seen[i].get_if<NodeEvent::LeaderIsReady>();
        if (is_ready && is_ready->id == NodeId{new_leader}) ready_at = i;
    }
    // Both must be found, because the comparison below reads the two optionals.
    ASSERT_TRUE(changed_at && ready_at);
    EXPECT_LT(*changed_at, *ready_at);
}

}  // namespace
