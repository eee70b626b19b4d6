// The node state's start and the leader queries.
#include "kolda/state/node_state.hpp"

#include <gtest/gtest.h>

#include "kolda_test/state_fixture.hpp"

namespace {

using namespace kolda_test;

// The index passed in becomes both the commit and the applied index, even when the log buffer is
// empty. Only minimum_index depends on the logs: it is 5 for the first case and 0 without logs.
// The own entry repeats these values, so state and entry must agree from the start.
TEST(NodeStateNew, StartsAsAListenerWithItsOwnEntry) {
    struct Case {
        std::vector<Log> logs;
        std::uint64_t minimum;
    };
    for (const Case& c : {Case{make_logs(5, 7, 3), 5}, Case{{}, 0}}) {
        const NodeState state = node_state_new(config::Config{}, id(4), at_ms(20), term(3), index(7),
                                               log_buffer_new(c.logs));
        EXPECT_EQ(state.commit_index, index(7));
        EXPECT_EQ(state.applied_index, index(7));
        EXPECT_EQ(state.term, term(3));
        EXPECT_TRUE(std::holds_alternative<NoLeader>(state.leader_status));
        ASSERT_EQ(state.nodes.size(), 1u);
        const NodeEntry& own = state.own_entry();
        EXPECT_TRUE(own.listener);
        EXPECT_TRUE(state.listener);
        EXPECT_EQ(own.node.commit_index, index(7));
        EXPECT_EQ(own.node.applied_index, index(7));
        EXPECT_EQ(own.node.minimum_index, index(c.minimum));
        EXPECT_EQ(own.last_seen, at_ms(20));
        EXPECT_EQ(state.last_sent, at_ms(20));
        EXPECT_TRUE(state.missing.empty() && state.missing_voters.empty() && state.missing_velk.empty());
    }
}

// Id 0 stands for no leader. A pre-voting node still names the last leader if it has one, here 3,
// while a voting node names none.
TEST(CurrentLeader, OfEachStatus) {
    EXPECT_EQ(current_leader(LeaderStatus{NoLeader{}}), id(0));
    EXPECT_EQ(current_leader(LeaderStatus{PreVoting{{}, at_ms(0), std::nullopt}}), id(0));
    EXPECT_EQ(current_leader(LeaderStatus{PreVoting{{}, at_ms(0), LastLeader{at_ms(0), id(3)}}}), id(3));
    EXPECT_EQ(current_leader(LeaderStatus{Voting{}}), id(0));
    EXPECT_EQ(current_leader(LeaderStatus{LeaderKnown{at_ms(0), id(5)}}), id(5));
}

TEST(Voters, CountsTheEntriesThatAreNotListeners) {
    EXPECT_EQ(voters(make_state(1, {1, 2, 3}, {4, 5})), 3u);
    // The own node gets no special treatment: as a listener on its own it leaves zero voters.
    EXPECT_EQ(voters(make_state(1, {}, {1})), 0u);
}

TEST(ClockReadings, DeadlinesCarryAndSaturate) {
    EXPECT_EQ(ClockReading({100, 900'000'000}).plus(config::Duration::from_secs(30)), ClockReading({130, 900'000'000}));
    // 1.6 s plus 0.5 s gives 1,100,000,000 ns, so a whole second has to carry over to reach 2.1 s.
    EXPECT_EQ(ClockReading({1, 600'000'000}).plus(config::Duration::from_millis(500)), ClockReading({2, 100'000'000}));
    // A sum that wrapped would come out at 0 seconds, before the start, and the deadline would
    // seem long past.
    const ClockReading far = ClockReading({1, 0}).plus(config::Duration{std::numeric_limits<std::uint64_t>::max(), 0});
    EXPECT_GT(far, ClockReading({1, 0}));
    // The deadline comes first and the current time second. A deadline equal to the current time
    // has already passed.
    EXPECT_TRUE(has_passed(at_ms(5), at_ms(5)));
    EXPECT_FALSE(has_passed(at_ms(6), at_ms(5)));
}

}  // namespace
