// The log buffer: building, appending, storing what the leader sends,
// replication, the replication arithmetic and compaction.
#include "kolda/state/log_buffer.hpp"

#include <gtest/gtest.h>

#include "kolda_test/state_fixture.hpp"
#include "logging/capture.hpp"

namespace {

using namespace kolda_test;

// Keeps the order of the entries, so a comparison with the result checks both which logs are held
// and how they are arranged.
std::vector<std::uint64_t> indexes(const LogBuffer& buffer) {
    std::vector<std::uint64_t> out;
    for (const BufferedLog& held : buffer.entries) out.push_back(held.index.value);
    return out;
}

TEST(LogBufferNew, TakesTheLogsInOrderAndStartsAtTheFirst) {
    const LogBuffer buffer = log_buffer_new(make_logs(5, 7, 2));
    EXPECT_EQ(indexes(buffer), (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_EQ(buffer.minimum_index, index(5));
    EXPECT_EQ(buffer.replicate_index, index(5));
    EXPECT_EQ(buffer.entries[1].previous_term, term(2));
    // An empty last_sent marks an entry as not yet sent, which makes it due at the first
    // replication whatever the time.
    EXPECT_FALSE(buffer.entries[0].last_sent);

    const LogBuffer empty = log_buffer_new({});
    EXPECT_EQ(empty.minimum_index, index(0));
    EXPECT_EQ(empty.replicate_index, index(0));
}

// Nothing precedes the first entry, so its previous term is 0, and both indexes move from 0 to 1
// with it. The second entry takes the previous term from its neighbour, 4, and not from its own
// term 5.
TEST(AppendEntry, FirstEntryOfAnEmptyBufferIsOneWithPreviousTermZero) {
    LogBuffer buffer;
    ASSERT_TRUE(append_entry(buffer, ClusterLog::LeaderReady{id(1)}, index(1), term(4)));
    EXPECT_EQ(buffer.minimum_index, index(1));
    EXPECT_EQ(buffer.replicate_index, index(1));
    EXPECT_EQ(buffer.entries[0].previous_term, term(0));
    ASSERT_TRUE(append_entry(buffer, ClusterLog::LeaderReady{id(1)}, index(2), term(5)));
    EXPECT_EQ(buffer.entries[1].previous_term, term(4));
}

TEST(AppendEntry, RefusesAnEntryThatDoesNotFollowTheNewest) {
    logging::LogCapture capture;
    LogBuffer buffer = log_buffer_new(make_logs(5, 7, 1));
    // The newest entry is 7, so 8 alone can follow: 7 is a duplicate, 9 leaves a gap and 1 goes
    // back to the start. A refusal leaves the buffer as it was, which is why 8 is still accepted
    // afterwards.
    for (std::uint64_t wrong : {7, 9, 1}) {
        EXPECT_FALSE(append_entry(buffer, ClusterLog::LeaderReady{id(1)}, index(wrong), term(1))) << wrong;
    }
    EXPECT_EQ(indexes(buffer), (std::vector<std::uint64_t>{5, 6, 7}));
    EXPECT_TRUE(append_entry(buffer, ClusterLog::LeaderReady{id(1)}, index(8), term(1)));
}

TEST(StoreReceived, OutcomesOnABufferHolding5To7OfTerm1) {
    struct Case {
        std::uint64_t index;
        std::uint32_t term;
        StoreOutcome outcome;
        std::vector<std::uint64_t> held;
    };
    // The term decides what happens at an index already held. Entry 6 with term 2 replaces the one
    // of term 1 and drops 7, which had followed the old entry; with term 1 it is the same entry
    // and nothing changes. Index 8 follows the newest and is added, and 4 lies below the minimum
    // 5.
    const Case cases[] = {
        {6, 2, StoreOutcome::Replaced, {5, 6}},
        {6, 1, StoreOutcome::AlreadyHeld, {5, 6, 7}},
        {8, 1, StoreOutcome::Stored, {5, 6, 7, 8}},
        {4, 1, StoreOutcome::Older, {5, 6, 7}},
    };
    for (const Case& c : cases) {
        logging::LogCapture capture;
        LogBuffer buffer = log_buffer_new(make_logs(5, 7, 1));
        const ClusterLog entry = ClusterLog::VelkDown{id(9)};
        EXPECT_EQ(store_received(buffer, index(c.index), term(c.term), term(1), entry), c.outcome) << c.index;
        EXPECT_EQ(indexes(buffer), c.held) << c.index;
        if (c.outcome == StoreOutcome::Replaced) {
            EXPECT_EQ(buffer.entries[1].term, term(2));
            EXPECT_EQ(buffer.entries[1].entry, entry);
        }
        if (c.outcome == StoreOutcome::Older) {
            EXPECT_TRUE(capture.contains("received log#4, less than min log index#5"));
        }
    }
}

// Null is the answer on both sides of the held range, 4 below it and 8 above it, so callers must
// check the pointer before using it.
TEST(LogGet, BelowTheMinimumLogsAndGivesNothing) {
    logging::LogCapture capture;
    const LogBuffer buffer = log_buffer_new(make_logs(5, 7, 1));
    EXPECT_EQ(log_get(buffer, index(4)), nullptr);
    EXPECT_TRUE(capture.contains("trying to get log#4, minimum log in bufffer is #5. replicate log index = 5"));
    EXPECT_EQ(log_get(buffer, index(8)), nullptr);
    ASSERT_NE(log_get(buffer, index(6)), nullptr);
    EXPECT_EQ(log_get(buffer, index(6))->index, index(6));
}

TEST(LogBufferReplicate, SendsOnlyWhatIsDueAfterTheRetryInterval) {
    logging::LogCapture capture;
    LogBuffer buffer = log_buffer_new(make_logs(5, 6, 3));
    buffer.entries[0].last_sent = at_ms(500);
    RecordingBatch batch;
    // At 2000 ms entry 5 was sent 1500 ms ago, short of the 2-second interval, while 6 has not
    // been sent and is due. The message carries the current term 7, but the entry keeps term 3,
    // under which it was logged.
    EXPECT_TRUE(log_buffer_replicate(buffer, at_ms(2000), term(7), config::Duration::from_secs(2), batch));
    ASSERT_EQ(batch.rpcs.size(), 1u);
    const auto* sent = batch.rpcs[0].get_if<Rpc::AppendEntry>();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->term, term(7));
    EXPECT_EQ(sent->entry.prev_log_index, index(5));
    EXPECT_EQ(sent->entry.prev_log_term, term(3));
    EXPECT_EQ(sent->entry.log_term, term(3));
    EXPECT_EQ(buffer.entries[1].last_sent, at_ms(2000));

    // At 2.5 s the first is due again (sent at 0.5 s), the second not.
    batch.rpcs.clear();
    EXPECT_TRUE(log_buffer_replicate(buffer, at_ms(2500), term(7), config::Duration::from_secs(2), batch));
    ASSERT_EQ(batch.rpcs.size(), 1u);
    EXPECT_EQ(batch.rpcs[0].get_if<Rpc::AppendEntry>()->entry.index(), index(5));
    batch.rpcs.clear();
    // Entry 5 went out 100 ms ago and 6 went out 600 ms ago, so nothing is due and the result is
    // false.
    EXPECT_FALSE(log_buffer_replicate(buffer, at_ms(2600), term(7), config::Duration::from_secs(2), batch));
}

// The batch takes one message, so entry 2 is dropped. It still gets its send time and therefore
// waits a full retry interval before the next attempt, instead of being tried again on the next
// call.
TEST(LogBufferReplicate, AFullBatchDropsTheMessageButMarksItSent) {
    logging::LogCapture capture;
    LogBuffer buffer = log_buffer_new(make_logs(1, 2, 1));
    RecordingBatch batch(1);
    EXPECT_TRUE(log_buffer_replicate(buffer, at_ms(0), term(1), config::Duration::from_secs(2), batch));
    EXPECT_EQ(batch.rpcs.size(), 1u);
    EXPECT_EQ(capture.count_containing("rpc is dropped!: udp send buffer is full"), 1u);
    EXPECT_TRUE(buffer.entries[1].last_sent);
}

TEST(LogBufferReplicate, ReplicateIndexBelowTheMinimumSendsNothing) {
    logging::LogCapture capture;
    LogBuffer buffer = log_buffer_new(make_logs(5, 6, 1));
    // The index is not raised to the minimum 5: the lookup of 3 finds nothing, and replication
    // ends there.
    buffer.replicate_index = index(3);
    RecordingBatch batch;
    EXPECT_FALSE(log_buffer_replicate(buffer, at_ms(0), term(1), config::Duration::from_secs(2), batch));
    EXPECT_TRUE(batch.rpcs.empty());
    EXPECT_TRUE(capture.contains("trying to get log#3, minimum log in bufffer is #5. replicate log index = 3"));
}

TEST(ReplicationProgress, CountsVoterCommitIndexes) {
    struct Case {
        bool quorum;
        std::uint64_t factor;
        std::vector<std::uint64_t> voter_ci;
        std::uint64_t replicated;
    };
    // The d-th highest commit index among the voters counts as replicated, because d voters have
    // reached it. A quorum of three voters gives d = 3 / 2 + 1 = 2, so 9, 7, 5 yields 7. A fixed
    // factor is capped at the number of voters: factor 5 with two voters means d = 2 and yields 7.
    const Case cases[] = {
        {false, 0, {9, 7, 5}, 9},  // d = 0: the highest
        {true, 0, {9, 7, 5}, 7},   // d = 2
        {true, 0, {9, 9, 3}, 9},   // d = 2
        {false, 3, {9, 7, 5}, 5},  // d = 3
        {false, 5, {9, 7}, 7},     // d = min(5, 2)
        {true, 0, {}, 0},          // no voters
    };
    for (const Case& c : cases) {
        config::Config settings;
        settings.quorum_replication = c.quorum;
        settings.replication_factor = c.factor;
        // The node itself is a listener here, so its commit index 4 stays out of the voters'
        // ranking and the last case really has no voters.
        NodeState state = make_state(1, {}, {1, 50}, settings);
        state.nodes[id(50)].node.commit_index = index(2);
        state.nodes[id(1)].node.commit_index = index(4);
        // Voter ids start at 10 to keep clear of the entries 1 and 50.
        std::uint64_t next = 10;
        for (std::uint64_t ci : c.voter_ci) {
            NodeEntry& entry = state.nodes[id(next)];
            entry.node.id = id(next++);
            entry.node.commit_index = index(ci);
            entry.listener = false;
        }
        const ReplicationProgress progress = replication_progress(state);
        EXPECT_EQ(progress.replicated, index(c.replicated)) << c.quorum << " " << c.factor;
        // The listener's 2 is the lowest commit index of all.
        EXPECT_EQ(progress.next_replicate, index(3));
    }
}

TEST(LogCompact, KeepsTheEntryJustBelowTheLowestApplied) {
    struct Case {
        std::uint64_t first, last, low, next_replicate;
        std::uint64_t minimum, replicate;
        std::size_t dropped;
    };
    // Entries below low - 1 go: with low 9 the entry 8 stays, so the predecessor of 9 can still be
    // looked up. The replicate index becomes the greater of next_replicate and the new minimum: 1
    // against 8 gives 8, 12 against 7 gives 12. When all entries go, as with 5 and 6, the minimum
    // is 7, one past the last dropped.
    const Case cases[] = {
        {5, 10, 9, 1, 8, 8, 3},    // drops 5, 6, 7
        {3, 20, 8, 12, 7, 12, 4},  // drops 3 to 6
        {3, 10, 4, 1, 3, 3, 0},    // 4 is not above 3 + 1
        {5, 6, 20, 1, 7, 7, 2},    // fewer held than asked
    };
    for (const Case& c : cases) {
        LogBuffer buffer = log_buffer_new(make_logs(c.first, c.last, 1));
        EXPECT_EQ(log_compact(buffer, index(c.low), index(c.next_replicate)), c.dropped) << c.low;
        EXPECT_EQ(buffer.minimum_index, index(c.minimum)) << c.low;
        EXPECT_EQ(buffer.replicate_index, index(c.replicate)) << c.low;
        // An emptied buffer has no front entry to compare, as in the last case.
        if (!buffer.entries.empty()) EXPECT_EQ(buffer.entries.front().index, index(c.minimum));
    }
}

}  // namespace
