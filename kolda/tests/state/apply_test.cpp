// Applying the cluster log: the target index, compaction, each entry's
// effect and events, and the faults that stop the node.
#include "kolda/state/apply.hpp"

#include <gtest/gtest.h>

#include "kolda_test/state_fixture.hpp"
#include "logging/capture.hpp"

namespace {

using namespace kolda_test;

// Returns the event's content as T. An event of another kind throws, so the test fails at that
// point instead of reading through a null pointer.
template <typename T>
const T& as(const kolda::cluster::NodeEvent& event) {
    const T* held = event.get_if<T>();
    if (held == nullptr) throw std::runtime_error("another event");
    return *held;
}
template <typename T>
bool is(const kolda::cluster::NodeEvent& event) {
    return event.get_if<T>() != nullptr;
}

// Builds the map record of a VELK node at 10.0.0.last_octet. Passing std::nullopt for db gives a
// node whose database port is not known yet.
NodeAddress velk(std::uint64_t node, std::uint8_t last_octet, std::optional<std::uint16_t> db = 5432) {
    return NodeAddress{id(node),      connection::IpAddress::v4({10, 0, 0, last_octet}), NodeRole::VELK, db, 8080,
                       Node{id(node)}};
}

// A listener 1 following leader 2, with voters 2 and 3 in its table and map.
struct Listener {
    NodeState state = make_state(1, {2, 3}, {1});
    ClusterNodes map{{id(2), velk(2, 2)}, {id(3), velk(3, 3)}};
    ChangeLeader change_leader;
    EventList events;
    bool stopped = false;

    Listener() { state.leader_status = LeaderKnown{at_ms(0), id(2)}; }

    // Entries from `first` on, our applied index just before them, and the
    // leader and our commit index at the last one.
    void hold(std::uint64_t first, std::vector<ClusterLog> entries) {
        // Entries get consecutive indexes and i ends one past the last: hold(5, ...) with six
        // entries covers 5 to 10, leaving applied at 4 and commit at 10. first must be at least 1,
        // since first - 1 is unsigned.
        std::vector<Log> logs;
        std::uint64_t i = first;
        for (ClusterLog& entry : entries) logs.push_back(Log{index(i++), term(1), term(1), std::move(entry)});
        state.log = log_buffer_new(logs);
        // set_applied writes the record of each member, the leader's included, so it has to run
        // before the leader's applied index is raised below.
        set_applied(first - 1);
        state.commit_index = index(i - 1);
        state.nodes[id(2)].node.applied_index = index(i - 1);
    }
    // Our applied index is held twice, in the state and in our own member record. Both are set
    // here, along with the other members' records, so that the fixture starts out consistent.
    void set_applied(std::uint64_t applied) {
        state.applied_index = index(applied);
        for (auto& [member, entry] : state.nodes) entry.node.applied_index = index(applied);
    }
    // Runs one pass over the fixture's own fields. Events pile up in the list across calls, so a
    // test that applies twice sees both batches.
    ApplyOutcome apply(std::int64_t now_ms = 100) {
        return apply_logs(ApplyTarget{state, map, change_leader, events, stopped}, at_ms(now_ms));
    }
};

TEST(ApplyLogs, AFollowerAppliesUpToTheLeadersAppliedIndex) {
    logging::LogCapture capture;
    Listener node;
    std::vector<ClusterLog> entries(12, ClusterLog::LeaderReady{id(2)});
    node.hold(1, entries);
    // hold left the leader's applied index at 12, equal to the commit index. Lowering it to 10
    // makes it the tighter bound, so entries 11 and 12 stay unapplied though committed.
    node.state.nodes[id(2)].node.applied_index = index(10);
    node.apply();
    EXPECT_EQ(node.state.applied_index, index(10));
    EXPECT_EQ(node.state.own_entry().node.applied_index, index(10));
    // Each LeaderReady entry yields one event, which makes the event count a count of applied
    // entries.
    EXPECT_EQ(node.events.size(), 10u);
    EXPECT_TRUE(capture.contains("applied 10 logs. applied index = 10"));
}

TEST(ApplyLogs, CompactionDropsWhatEveryMemberApplied) {
    struct Case {
        std::vector<std::uint64_t> applied;  // of members 1, 2, 3
        std::uint64_t minimum;
    };
    // The expected minimum is one below the smallest applied index set before the call: 8, 15 and
    // 20 give 7, and 4, 9 and 9 give 3. Our node is the slowest in both cases, so its index is
    // also the expected low.
    for (const Case& c : {Case{{8, 15, 20}, 7}, Case{{4, 9, 9}, 3}}) {
        logging::LogCapture capture;
        Listener node;
        // The log covers indexes 3 to 22, so both expected minimums fall inside it.
        node.hold(3, std::vector<ClusterLog>(20, ClusterLog::LeaderReady{id(2)}));
        for (std::uint64_t member = 1; member <= 3; ++member) {
            node.state.nodes[id(member)].node.applied_index = index(c.applied[member - 1]);
        }
        // The loop changed only the member records; the state's own applied index has to be
        // brought in line with record 1.
        node.state.applied_index = index(c.applied[0]);
        const ApplyOutcome outcome = node.apply();
        EXPECT_EQ(outcome.low, index(c.applied[0]));
        EXPECT_EQ(node.state.log.minimum_index, index(c.minimum));
        EXPECT_EQ(node.state.own_entry().node.minimum_index, index(c.minimum));
    }
}

TEST(ApplyLogs, MembershipEntriesAndTheirEvents) {
    logging::LogCapture capture;
    Listener node;
    const auto ip4 = connection::IpAddress::v4({10, 0, 0, 4});
    // One node's whole life, at indexes 5 to 8: added, ready, down, removed. Entry 9 removes an id
    // that was never there, and entry 10 shows that applying goes on after it.
    node.hold(5, {ClusterLog::AddNode{id(4), NodeRole::VELK, ip4}, ClusterLog::VelkReady{id(4), 5432, 8080},
                  ClusterLog::VelkDown{id(4)}, ClusterLog::RemoveNode{id(4)}, ClusterLog::RemoveNode{id(9)},
                  ClusterLog::LeaderReady{id(2)}});
    node.apply();
    EXPECT_EQ(node.state.applied_index, index(10));
    // Six entries give five events, in log order: removing the unknown node 9 leaves a log line
    // but no event, and still counts as applied.
    ASSERT_EQ(node.events.size(), 5u);
    const auto& added = as<kolda::cluster::NodeEvent::NodeAdded>(node.events[0]).address;
    EXPECT_EQ(added.id, id(4));
    EXPECT_EQ(added.ip, ip4);
    // A node joins without a database port. The ready entry supplies 5432 and the down entry
    // clears it again, as the next events show.
    EXPECT_FALSE(added.db_port);
    // The new member's commit index starts at the index of the entry that added it, here 5.
    EXPECT_EQ(added.info.commit_index, index(5));
    EXPECT_EQ(as<kolda::cluster::NodeEvent::VelkNodeReady>(node.events[1]).address.db_port, 5432);
    EXPECT_FALSE(as<kolda::cluster::NodeEvent::VelkNodeDown>(node.events[2]).address.db_port);
    EXPECT_EQ(as<kolda::cluster::NodeEvent::NodeRemoved>(node.events[3]).address.id, id(4));
    EXPECT_EQ(as<kolda::cluster::NodeEvent::LeaderIsReady>(node.events[4]).id, id(2));
    // A removal has to reach both the map of addresses and the state's member table.
    EXPECT_FALSE(node.map.contains(id(4)));
    EXPECT_FALSE(node.state.nodes.contains(id(4)));
    EXPECT_TRUE(capture.contains("log#5 applied: velk@4 added to cluster"));
    EXPECT_TRUE(capture.contains("log#8 applied: velk@4 removed from cluster"));
    EXPECT_TRUE(capture.contains("log#9 applied: removing node@9 is not found"));
}

TEST(ApplyLogs, AddNodeOfAKnownIdReplacesItAndMakesItAListener) {
    logging::LogCapture capture;
    Listener node;
    node.hold(5, {ClusterLog::AddNode{id(3), NodeRole::VELK, connection::IpAddress::v4({10, 0, 0, 33})}});
    node.apply();
    EXPECT_TRUE(node.state.nodes.at(id(3)).listener);
    EXPECT_EQ(node.map.at(id(3)).ip, connection::IpAddress::v4({10, 0, 0, 33}));
    EXPECT_FALSE(node.map.at(id(3)).db_port);
}

TEST(ApplyLogs, OurOwnVelkReadyMakesUsAVoter) {
    logging::LogCapture capture;
    Listener node;
    // The fixture's map holds only nodes 2 and 3, so our own record is added first, with the
    // database port left open.
    node.map.emplace(id(1), velk(1, 1, std::nullopt));
    node.hold(5, {ClusterLog::VelkReady{id(1), 5432, 8080}});
    node.apply();
    // The listener flag exists in the state and in our member record, and both must be cleared
    // together.
    EXPECT_FALSE(node.state.listener);
    EXPECT_FALSE(node.state.own_entry().listener);
    ASSERT_EQ(node.events.size(), 2u);
    // The general ready event comes first, and the one for our own node follows it.
    EXPECT_TRUE(is<kolda::cluster::NodeEvent::VelkNodeReady>(node.events[0]));
    EXPECT_TRUE(is<kolda::cluster::NodeEvent::OwnNodeReady>(node.events[1]));
}

TEST(ApplyLogs, SetLeaderOnAFollower) {
    struct Case {
        std::uint32_t our_term;
        bool changed;
    };
    // The entry carries term 5. A node already at term 6 ignores it and keeps leader 2; at term 5
    // or 4 it takes leader 3 and ends at term 5, so an equal term is accepted.
    for (const Case& c : {Case{6, false}, Case{5, true}, Case{4, true}}) {
        logging::LogCapture capture;
        Listener node;
        node.state.term = term(c.our_term);
        node.hold(5, {ClusterLog::SetLeader{id(3), term(5)}});
        node.apply();
        EXPECT_EQ(node.events.size(), c.changed ? 1u : 0u) << c.our_term;
        EXPECT_EQ(current_leader(node.state), id(c.changed ? 3 : 2)) << c.our_term;
        EXPECT_EQ(node.state.term, term(c.changed ? 5 : c.our_term));
        if (c.changed) {
            EXPECT_EQ(as<kolda::cluster::NodeEvent::LeaderChanged>(node.events[0]).leader, id(3));
            EXPECT_EQ(node.state.own_entry().node.leader, id(3));
        } else {
            EXPECT_TRUE(capture.contains("log#5 applied: ignore change-leader@3, old term#5 in log"));
        }
    }
}

TEST(ApplyLogs, SetLeaderOnTheOldLeaderSetsTheTakeoverDeadline) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1, 2});
    state.leader_status = LeaderKnown{at_ms(0), id(1)};
    state.log = log_buffer_new({Log{index(1), term(1), term(0), ClusterLog::SetLeader{id(2), term(1)}}});
    state.commit_index = index(1);
    // The old leader applies its SetLeader entry only once the target's commit index has reached
    // it, so each member is set to 1 here.
    for (auto& [member, entry] : state.nodes) entry.node.commit_index = index(1);
    ClusterNodes map{{id(1), velk(1, 1)}, {id(2), velk(2, 2)}};
    // The pending change names target 2 and the entry's index and term, 1 and 1. Applying that
    // entry moves it from waiting for commit to waiting for takeover.
    ChangeLeader change{id(2), index(1), term(1), ChangeLeader::Phase::WaitingForCommit, {}};
    EventList events;
    bool stopped = false;
    apply_logs(ApplyTarget{state, map, change, events, stopped}, ClockReading{100, 900'000'000});
    EXPECT_EQ(change.phase, ChangeLeader::Phase::WaitingForTakeover);
    // The deadline is 30 seconds after the clock reading passed in, with the nanoseconds kept:
    // 100.9 becomes 130.9.
    EXPECT_EQ(change.deadline, (ClockReading{130, 900'000'000}));
    EXPECT_TRUE(capture.contains("log#1 applied: change-leader@2, now#100 set deadline#130"));
}

TEST(ApplyLogs, TheSetLeaderEntryWaitsUntilTheTargetHoldsIt) {
    logging::LogCapture capture;
    NodeState state = make_state(1, {1, 2});
    state.leader_status = LeaderKnown{at_ms(0), id(1)};
    state.log = log_buffer_new({Log{index(1), term(1), term(0), ClusterLog::LeaderReady{id(1)}},
                                Log{index(2), term(1), term(1), ClusterLog::SetLeader{id(2), term(1)}}});
    state.commit_index = index(2);
    state.nodes[id(1)].node.commit_index = index(2);
    state.nodes[id(2)].node.commit_index = index(1);
    ClusterNodes map{{id(1), velk(1, 1)}, {id(2), velk(2, 2)}};
    ChangeLeader change{id(2), index(2), term(1), ChangeLeader::Phase::WaitingForCommit, {}};
    EventList events;
    bool stopped = false;
    apply_logs(ApplyTarget{state, map, change, events, stopped}, at_ms(0));
    // Our commit index is 2, but node 2 has reached only 1, so the pass stops just before the
    // SetLeader entry. Once node 2 reports 2, the second pass applies it.
    EXPECT_EQ(state.applied_index, index(1));
    state.nodes[id(2)].node.commit_index = index(2);
    apply_logs(ApplyTarget{state, map, change, events, stopped}, at_ms(0));
    EXPECT_EQ(state.applied_index, index(2));
}

TEST(SetClusterLeader, RefusesUnknownAndListenerMembers) {
    logging::LogCapture capture;
    // Node 2 is the only voter; 1 and 3 are listeners and 9 is not a member, which gives one id
    // for each outcome.
    NodeState state = make_state(1, {2}, {1, 3});
    EXPECT_EQ(set_cluster_leader(state, at_ms(0), id(9)).error().message(), "node #9 not in cluster");
    EXPECT_EQ(set_cluster_leader(state, at_ms(0), id(3)).error().message(), "node #3 is listener");
    EXPECT_TRUE(set_cluster_leader(state, at_ms(0), id(2)));
    EXPECT_EQ(current_leader(state), id(2));
    // Leader 0: the error line, the status as it was, our record's leader 0.
    EXPECT_TRUE(set_cluster_leader(state, at_ms(0), NodeId{}));
    EXPECT_EQ(current_leader(state), id(2));
    EXPECT_EQ(state.own_entry().node.leader, id(0));
    EXPECT_TRUE(capture.contains("LeaderStatus::set_leader: seting 0 leader id"));
}

// Mends: what a peer's log can hold never takes the process down.

TEST(ApplyLogs, OurOwnRemovalReportsTheRemovalThenStopped) {
    logging::LogCapture capture;
    Listener node;
    // Our own node is missing from the fixture's map and is added here, so that the removal finds
    // a record to report.
    node.map.emplace(id(1),
                     NodeAddress{id(1), connection::IpAddress::v4({10, 0, 0, 1}), NodeRole::TYRN, {}, {}, Node{id(1)}});
    node.hold(5, {ClusterLog::RemoveNode{id(1)}, ClusterLog::LeaderReady{id(2)}});
    node.apply();
    EXPECT_TRUE(node.stopped);
    // Exactly two events: the LeaderReady entry after our removal brings none, because applying
    // ends with the stop.
    ASSERT_EQ(node.events.size(), 2u);
    EXPECT_EQ(as<kolda::cluster::NodeEvent::NodeRemoved>(node.events[0]).address.id, id(1));
    EXPECT_TRUE(is<kolda::cluster::NodeEvent::Stopped>(node.events[1]));
    EXPECT_TRUE(capture.contains("log#5 applied: our node removed from cluster"));
    // Our own entry stays.
    EXPECT_TRUE(node.state.nodes.contains(id(1)));
}

TEST(ApplyLogs, ARemovedMemberLeavesTheMissingSets) {
    logging::LogCapture capture;
    Listener node;
    // Node 3 is put in both sets, so each check below fails unless the removal erases it from that
    // set as well as from the tables.
    node.state.missing = {id(3)};
    node.state.missing_voters = {id(3)};
    node.hold(5, {ClusterLog::RemoveNode{id(3)}});
    node.apply();
    EXPECT_TRUE(node.state.missing.empty());
    EXPECT_TRUE(node.state.missing_voters.empty());
}

// A faulty entry ends the pass through the outcome, the stopped flag and a final Stopped event,
// not through an exception. Each case puts one such entry between two good ones.
TEST(ApplyLogs, AnImpossibleEntryStopsTheNodeWithoutThrowing) {
    struct Case {
        const char* name;
        ClusterLog entry;
        const char* fault;
    };
    const Case cases[] = {
        {"velk-ready of a pooler node", ClusterLog::VelkReady{id(5), 1, 2}, "error while velk-ready"},
        {"velk-down of a pooler node", ClusterLog::VelkDown{id(5)}, "error while velk-down"},
        {"velk-ready of an unknown id", ClusterLog::VelkReady{id(77), 1, 2}, "error while velk-ready, state::add_node"},
        {"set-leader of a listener", ClusterLog::SetLeader{id(5), term(9)}, "error while changing leader"},
    };
    for (const Case& c : cases) {
        logging::LogCapture capture;
        Listener node;
        // Node 5 is a TYRN node known to both the map and the state, where it is a listener. Three
        // of the cases use it; id 77 is in neither place.
        node.map.emplace(
            id(5), NodeAddress{id(5), connection::IpAddress::v4({10, 0, 0, 5}), NodeRole::TYRN, {}, {}, Node{id(5)}});
        add_node(node.state, at_ms(0), id(5), index(0));
        // The entries get indexes 5, 6 and 7 with the faulty one at 6, so the applied index must
        // stay at 5.
        node.hold(5, {ClusterLog::LeaderReady{id(2)}, c.entry, ClusterLog::LeaderReady{id(2)}});
        const ApplyOutcome outcome = node.apply();
        // The fault is optional, so its presence is asserted before it is read. A failed assertion
        // leaves the whole test, and the remaining cases do not run.
        ASSERT_TRUE(outcome.fault) << c.name;
        EXPECT_EQ(*outcome.fault, c.fault) << c.name;
        EXPECT_TRUE(node.stopped) << c.name;
        // The entry before it was applied, nothing after it.
        EXPECT_EQ(node.state.applied_index, index(5)) << c.name;
        ASSERT_FALSE(node.events.empty());
        EXPECT_TRUE(is<kolda::cluster::NodeEvent::Stopped>(node.events.back())) << c.name;
        EXPECT_TRUE(capture.contains(c.fault)) << c.name;
    }
}

TEST(ApplyLogs, NeverPastTheNewestEntryHeld) {
    logging::LogCapture capture;
    Listener node;
    node.hold(5, {ClusterLog::LeaderReady{id(2)}, ClusterLog::LeaderReady{id(2)}});
    // The commit index and the leader's applied index lie above what is held.
    node.state.commit_index = index(9);
    // Both bounds are raised after hold, which would overwrite them. With only entries 5 and 6
    // held, the pass ends at 6 and treats the gap up to 9 as neither a fault nor a reason to stop.
    node.state.nodes[id(2)].node.applied_index = index(9);
    const ApplyOutcome outcome = node.apply();
    EXPECT_FALSE(outcome.fault);
    EXPECT_FALSE(node.stopped);
    EXPECT_EQ(node.state.applied_index, index(6));
}

}  // namespace
