// Missing members and the auto-remove candidate.
#include "kolda/state/missing.hpp"

#include <gtest/gtest.h>

#include "kolda_test/state_fixture.hpp"
#include "logging/capture.hpp"

namespace {

using namespace kolda_test;

// Both headers come from node 2 in one call, with commit indexes 5 and 6, and its entry must end
// with 6 and the second header's missing set. Node 2 starts out in missing and missing_voters, so
// the last two checks show that hearing from a node takes it out of both.
TEST(UpdateMissing, TheLastHeaderOfARunIsKept) {
    NodeState state = make_state(1, {1, 2, 3});
    state.missing = {id(2)};
    state.missing_voters = {id(2)};
    ReceivedMessage first = from(2, Rpc::Heartbeat{term(0)});
    first.header.commit_index = index(5);
    ReceivedMessage second = from(2, Rpc::Heartbeat{term(0)});
    second.header.commit_index = index(6);
    second.header.missing = {id(3)};
    const ReceivedMessage messages[] = {first, second};
    update_missing(state, at_ms(1000), messages);
    EXPECT_EQ(state.nodes[id(2)].node.commit_index, index(6));
    EXPECT_EQ(state.nodes[id(2)].node.missing, NodeSet{id(3)});
    EXPECT_EQ(state.nodes[id(2)].last_seen, at_ms(1000));
    EXPECT_FALSE(state.missing.contains(id(2)));
    EXPECT_FALSE(state.missing_voters.contains(id(2)));
}

TEST(UpdateMissing, SilentForExactlyTheTimeoutIsMissing) {
    logging::LogCapture capture;
    struct Case {
        std::int64_t now_ms;
        bool missing;
    };
    // The default node_timeout is 3s, so 2999 ms of silence is still tolerated and 3000 ms is not:
    // the comparison includes the limit itself. Each case builds a fresh state, so no mark carries
    // over from the one before.
    for (const Case& c : {Case{2999, false}, Case{3000, true}}) {
        NodeState state = make_state(1, {1, 2}, {3});
        update_missing(state, at_ms(c.now_ms), {});
        EXPECT_EQ(state.missing.contains(id(2)), c.missing) << c.now_ms;
        EXPECT_EQ(state.missing_voters.contains(id(2)), c.missing) << c.now_ms;
        // A listener is missing but never a missing voter.
        EXPECT_EQ(state.missing.contains(id(3)), c.missing) << c.now_ms;
        EXPECT_FALSE(state.missing_voters.contains(id(3)));
        // The own node is as silent as the others here, yet it must not be marked missing in
        // either case.
        EXPECT_FALSE(state.missing.contains(id(1)));
    }
    EXPECT_TRUE(capture.contains("update_missing. timeout elapsed for @2"));
}

TEST(UpdateMissing, UnknownSendersChangeNothing) {
    NodeState state = make_state(1, {1, 2});
    const ReceivedMessage messages[] = {from(7, Rpc::Heartbeat{term(0)})};
    update_missing(state, at_ms(10), messages);
    // The check uses contains because operator[] would insert the very entry whose absence is
    // being tested.
    EXPECT_FALSE(state.nodes.contains(id(7)));
}

TEST(AutoRemoveCandidate, ClusterSizeAndReportCounts) {
    struct Case {
        const char* name;
        bool enabled;
        // The table must hold more entries than this: with a minimum of 5, six entries qualify and
        // five do not.
        std::uint64_t minimum;
        std::uint64_t members;
        std::vector<std::uint64_t> reporters;  // list member 2 as missing
        bool db_set;                           // in mdb instead of m
        std::optional<std::uint64_t> candidate;
    };
    const Case cases[] = {
        {"off", false, 5, 6, {1, 3, 4}, false, std::nullopt},
        {"five entries are not above five", true, 5, 5, {1, 3, 4}, false, std::nullopt},
        {"six entries, three reports", true, 5, 6, {1, 3, 4}, false, 2},
        {"six entries, two reports", true, 5, 6, {1, 3}, false, std::nullopt},
        {"database down counts too", true, 5, 6, {1, 3, 4}, true, 2},
        {"single entry with minimum 0", true, 0, 1, {1}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        config::Config settings;
        settings.autoremove_enabled = c.enabled;
        settings.autoremove_minimum = c.minimum;
        NodeState state = make_state(1, {}, {}, settings);
        // Adds entries 2 up to members, which together with entry 1 gives the table its size. With
        // members at 1 the loop adds nothing, so the reported node 2 is then not in the table.
        for (std::uint64_t m = 2; m <= c.members; ++m) state.nodes[id(m)].node.id = id(m);
        for (std::uint64_t reporter : c.reporters) {
            Node& node = state.nodes[id(reporter)].node;
            (c.db_set ? node.missing_velk : node.missing).insert(id(2));
            // Listing it in both sets counts once; ids outside the table are never counted.
            node.missing.insert(id(99));
            if (c.db_set) node.missing.insert(id(2));
        }
        const auto candidate = auto_remove_candidate(state);
        if (c.candidate) {
            // Stops the test on an empty result, since the next line dereferences the optional.
            ASSERT_TRUE(candidate) << c.name;
            EXPECT_EQ(*candidate, id(*c.candidate)) << c.name;
        } else {
            EXPECT_FALSE(candidate) << c.name;
        }
    }
}

}  // namespace
