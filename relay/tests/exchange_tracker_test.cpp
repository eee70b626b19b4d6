// The exchange tracker against message sequences as PostgreSQL answers them.
#include "relay/exchange_tracker.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using relay::BackendVerdict;
using relay::ExchangeTracker;

// One row of the table: events replayed into a fresh tracker, then the state expected after the
// last of them. The name becomes part of the test's name, so it has to be unique and keep to
// letters, digits and underscores.
struct Case {
    const char* name;
    // Space-separated events: ">X" the client's message of type X passed on,
    // "<X" the backend's message of type X, with its body after the type
    // ("<ZI" is ReadyForQuery idle, "<CLISTEN" a CommandComplete).
    const char* events;
    // True in the rows where owed is 0, and false where it is 1 or -1.
    bool settled;
    // -1: not known.
    int owed;
    // Stronger than owed being -1: in copy_running the count is not known, yet the tracker still
    // has its place in the exchange.
    bool unknown;
    // Holds the last ReadyForQuery's status; rows that never see one expect the initial 'I'.
    char status;
    bool listened = false;
};

// Replays the events in order and returns one verdict for each backend message; client messages
// add none. State stays in the caller's tracker, so a later call continues the same session. Each
// event needs a direction and a type letter valid for that direction, because the kind lookups are
// dereferenced directly.
std::vector<BackendVerdict> run(ExchangeTracker& tracker, const std::string& events) {
    std::vector<BackendVerdict> verdicts;
    std::istringstream in(events);
    std::string event;
    // Extraction splits on whitespace, so a body cannot contain a space, and an empty string
    // yields no verdicts.
    while (in >> event) {
        // The letter alone is ambiguous: 'E' is Execute from the client but ErrorResponse from the
        // server, hence a separate lookup for each direction.
        const auto type = static_cast<std::uint8_t>(event[1]);
        if (event[0] == '>') {
            tracker.client_message(*protocol::frontend_message_kind(type));
            continue;
        }
        std::vector<std::byte> body;
        for (char c : event.substr(2)) body.push_back(static_cast<std::byte>(c));
        // CommandComplete carries a zero-terminated tag: "<CLISTEN" becomes the six letters and a
        // zero, seven bytes. An event without a body, such as "<1", passes just the zero.
        body.push_back(std::byte{0});
        verdicts.push_back(tracker.backend_message(*protocol::backend_message_kind(type), body));
    }
    return verdicts;
}

char status_letter(protocol::Readiness readiness) {
    switch (readiness) {
        case protocol::Readiness::Idle: return 'I';
        case protocol::Readiness::Failed: return 'E';
        default: return 'T';
    }
}

// Each simple Query owes one ReadyForQuery, so three sent and two answered leave 1. An extended
// batch owes its one to the Sync, so without a Sync the count is -1.
const Case cases[] = {
    {"nothing_sent", "", true, 0, false, 'I'},
    {"simple_query", ">Q <T <D <CSELECT <ZI", true, 0, false, 'I'},
    {"query_in_flight", ">Q <T <D", false, 1, false, 'I'},
    {"three_queries_two_answered", ">Q >Q >Q <CSELECT <ZI <CSELECT <ZI", false, 1, false, 'I'},
    {"transaction_status_kept", ">Q <CBEGIN <ZT", true, 0, false, 'T'},
    {"extended_batch", ">P >B >D >E >S <1 <2 <T <D <CSELECT <ZI", true, 0, false, 'I'},
    {"extended_batch_waiting_for_its_sync", ">P >B >E >H <1 <2 <CSELECT", false, -1, false, 'I'},
    {"describe_statement", ">P >D >S <1 <t <n <ZI", true, 0, false, 'I'},
    {"portal_suspended", ">B >E >S <2 <D <s <ZT", true, 0, false, 'T'},
    // The server skips everything after an error up to the Sync, the
    // Query among them: one ReadyForQuery, not three.
    {"error_skips_to_sync", ">P >B >E >Q >P >S <1 <E <ZI", true, 0, false, 'I'},
    {"error_before_the_sync_is_sent", ">P >B >E <1 <E", false, -1, false, 'I'},
    {"sync_after_an_error_ends_the_skip", ">P >B >E <1 <E >Q >S <ZI", true, 0, false, 'I'},
    {"query_error_does_not_skip", ">Q >Q <E <ZI <CSELECT <ZI", true, 0, false, 'I'},
    {"pipeline_of_syncs_one_error", ">P >S >P >S <E <ZI <1 <ZI", true, 0, false, 'I'},
    // libpq's PQexecParams COPY: the Sync sent with the Execute is read by
    // the COPY and ignored; the Sync after CopyDone gives the only 'Z'.
    {"copy_over_extended_protocol", ">P >B >D >E >S <1 <2 <n <G >d >d >c >S <CCOPY <ZI", true, 0, false, 'I'},
    {"copy_running", ">P >B >E >S <1 <2 <G >d", false, -1, false, 'I'},
    {"simple_copy", ">Q <G >d >c <CCOPY <ZI", true, 0, false, 'I'},
    {"copy_failed_by_the_server", ">Q <G >d <E <ZI >d >c", true, 0, false, 'I'},
    {"extended_copy_failed_by_the_server", ">P >B >E >S <1 <2 <G >d <E >d >c >S <ZI", true, 0, false, 'I'},
    {"copy_fail_from_the_client", ">Q <G >f <E <ZE", true, 0, false, 'E'},
    {"copy_data_without_copy", ">d", false, -1, true, 'I'},
    {"message_after_copy_execute_fails_the_copy", ">P >B >E >S >Q <1 <2 <G", false, -1, true, 'I'},
    {"ready_for_query_not_asked_for", "<ZI", false, -1, true, 'I'},
    {"parse_complete_out_of_order", ">Q <1", false, -1, true, 'I'},
    {"notices_and_parameters_any_time", "<N <S >Q <N <CSET <S <ZI <N", true, 0, false, 'I'},
    {"listen", ">Q <CLISTEN <ZI", true, 0, false, 'I', true},
    {"notification", "<A", true, 0, false, 'I', true},
    {"function_call", ">F <V <ZI", true, 0, false, 'I'},
    {"empty_query", ">Q <I <ZI", true, 0, false, 'I'},
    {"fatal_between_exchanges", "<E", true, 0, false, 'I'},
};

class Tracker : public testing::TestWithParam<Case> {};

TEST_P(Tracker, FollowsTheServer) {
    const Case& c = GetParam();
    ExchangeTracker tracker;
    // The verdicts are dropped here; this test looks only at the final state.
    run(tracker, c.events);
    EXPECT_EQ(tracker.settled(), c.settled);
    const auto owed = tracker.owed_ready_for_query();
    // An empty optional maps to -1, the table's mark for a count that is not known.
    EXPECT_EQ(owed ? static_cast<int>(*owed) : -1, c.owed);
    EXPECT_EQ(tracker.position_unknown(), c.unknown);
    EXPECT_EQ(status_letter(tracker.status()), c.status);
    EXPECT_EQ(tracker.listened(), c.listened);
}

// The generator labels each test with its row's name instead of an index, so a failure points at
// the sequence.
INSTANTIATE_TEST_SUITE_P(Sequences, Tracker, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tracker, Verdicts) {
    using V = BackendVerdict;
    // Shared by the next three calls, whose order matters: the second leaves a COPY open, and the
    // third's CopyData is valid only inside it.
    ExchangeTracker tracker;
    EXPECT_EQ(run(tracker, ">Q <T <D <CSELECT <ZI"), (std::vector<V>{V::Reply, V::Reply, V::Reply, V::Ready}));
    EXPECT_EQ(run(tracker, ">P >B >E >S <1 <2 <G"), (std::vector<V>{V::Reply, V::Reply, V::CopyIn}));
    EXPECT_EQ(run(tracker, ">d <E"), (std::vector<V>{V::Error}));
    // A message queued behind a COPY fails it: from there on nothing is known.
    ExchangeTracker behind;
    // The same 'G' gave CopyIn above; the second Query waiting behind it turns the verdict into
    // Unexpected.
    EXPECT_EQ(run(behind, ">Q >Q <G"), (std::vector<V>{V::Unexpected}));
    EXPECT_TRUE(behind.position_unknown());
}

TEST(Tracker, PreparedAndResetStartOver) {
    ExchangeTracker tracker;
    // The last Query gets no ReadyForQuery, so the tracker is stopped mid-exchange with both flags
    // set, and reset has something to clear in each check below.
    run(tracker, ">P >S <1 <ZI >Q <CLISTEN");
    EXPECT_TRUE(tracker.prepared());
    EXPECT_TRUE(tracker.listened());
    EXPECT_FALSE(tracker.settled());
    tracker.reset();
    EXPECT_FALSE(tracker.prepared());
    EXPECT_FALSE(tracker.listened());
    EXPECT_TRUE(tracker.settled());
    // Compared as an optional, so a count that is not known would fail here too, not just a
    // nonzero one.
    EXPECT_EQ(tracker.owed_ready_for_query(), std::optional<std::uint64_t>(0));
}

}  // namespace
