/*
 * Pins the exact text of state values in two forms: the short one fmt writes for log lines, and
 * the longer debug_text, which names types and fields. Each table row formats its value while the
 * table is being built and stores the result beside the expected string, so the single
 * parameterized test only compares two strings. A change in wording, field order or separators in
 * either form therefore fails here, and the row has to change along with the formatter.
 */
#include "kolda/state/texts.hpp"

#include <gtest/gtest.h>

namespace kolda::state {
namespace {

using connection::IpAddress;

// Fills in what the rows don't vary: minimum_index is always 1 and missing_velk always holds node
// 9. That 9 shows up in the debug text of a node but not in the log line of a received message,
// which lists only missing. For header(2, 40, 39, 2) the commit index is 40 and the applied index
// 39.
Node header(std::uint64_t id, std::uint64_t ci, std::uint64_t ai, std::uint64_t leader, NodeSet missing = {}) {
    return Node{NodeId{id},     LogIndex{ci},       LogIndex{ai},      LogIndex{1},
                NodeId{leader}, std::move(missing), NodeSet{NodeId{9}}};
}

// Holds two plain strings, so values of quite different types can share one table.
struct TextCase {
    std::string text;
    std::string expected;
    // GoogleTest finds this by argument-dependent lookup and names the row by its expected text.
    // Without it a failing row would be printed as the raw bytes of the struct.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.expected; }
};

class ValueTexts : public ::testing::TestWithParam<TextCase> {};

// The formatting has already happened by now, so a mismatch here points to the formatter named in
// the row and not to this body.
TEST_P(ValueTexts, AreTheLogLinesOwn) { EXPECT_EQ(GetParam().text, GetParam().expected); }

// The first two numbers are the position before the entry, index 11 and term 2. The entry itself
// therefore has index 12, which is the number its log line shows.
const AppendEntry entry{LogIndex{11}, Term{2}, Term{3}, ClusterLog::RemoveNode{NodeId{4}}};

// Node sets print in ascending order whatever order they were built in, so 8, 3, 5 becomes
// "3,5,8", and an empty set prints as "empty". In a received message the term comes from the call,
// as the header has none, and the missing part appears only if the set has members. The short form
// drops details: set-leader shows neither node nor term, while debug_text gives both. Debug text
// writes optional ports as Some(5432) or None, and the UpdateConfiguration row also pins the
// default settings, so changing a default breaks it.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueTexts,
    ::testing::Values(
        TextCase{fmt::format("{}", NodeRole::TYRN), "tyrn"}, TextCase{fmt::format("{}", NodeRole::VELK), "velk"},
        TextCase{fmt::format("{}", NodeAddress{NodeId{3}, IpAddress::v4({10, 0, 0, 1}), NodeRole::VELK, {}, {}, {}}),
                 "velk@3"},
        TextCase{fmt::format("{}", NodeSet{}), "empty"}, TextCase{fmt::format("{}", NodeSet{NodeId{7}}), "7"},
        TextCase{fmt::format("{}", NodeSet{NodeId{8}, NodeId{3}, NodeId{5}}), "3,5,8"},
        TextCase{fmt::format("{}",
                             ClusterLog(ClusterLog::AddNode{NodeId{4}, NodeRole::VELK, IpAddress::v4({192, 0, 2, 4})})),
                 "add-velk@4 192.0.2.4"},
        TextCase{
            fmt::format("{}", ClusterLog(ClusterLog::AddNode{NodeId{6}, NodeRole::TYRN, *IpAddress::parse("fd00::1")})),
            "add-tyrn@6 fd00::1"},
        TextCase{fmt::format("{}", ClusterLog(ClusterLog::VelkReady{NodeId{2}, 5432, 8080})), "velk-ready@2"},
        TextCase{fmt::format("{}", ClusterLog(ClusterLog::VelkDown{NodeId{2}})), "velk-down@2"},
        TextCase{fmt::format("{}", ClusterLog(ClusterLog::RemoveNode{NodeId{4}})), "remove-node@4"},
        TextCase{fmt::format("{}", ClusterLog(ClusterLog::UpdateConfiguration{})), "update-configuration"},
        TextCase{fmt::format("{}", ClusterLog(ClusterLog::SetLeader{NodeId{4}, Term{9}})), "set-leader"},
        TextCase{fmt::format("{}", ClusterLog(ClusterLog::LeaderReady{NodeId{4}})), "leader-ready"},
        TextCase{fmt::format("{}", Rpc(Rpc::AppendEntry{Term{3}, entry})), "append-entry#12::remove-node@4"},
        TextCase{fmt::format("{}", Rpc(Rpc::AppendEntry{Term{1}, AppendEntry{LogIndex{0}, Term{0}, Term{1},
                                                                             ClusterLog::LeaderReady{NodeId{2}}}})),
                 "append-entry#1::leader-ready"},
        TextCase{fmt::format("{}", Rpc(Rpc::AppendEntryReply{Term{3}, true, LogIndex{12}})), "append-entry-success#12"},
        TextCase{fmt::format("{}", Rpc(Rpc::AppendEntryReply{Term{3}, false, LogIndex{9}})), "append-entry-fail#9"},
        TextCase{fmt::format("{}", Rpc(Rpc::Heartbeat{Term{3}})), "heartbeat"},
        TextCase{fmt::format("{}", Rpc(Rpc::PreVote{Term{3}})), "pre-vote"},
        TextCase{fmt::format("{}", Rpc(Rpc::PreVoteReply{Term{3}, true})), "pre-vote-yes"},
        TextCase{fmt::format("{}", Rpc(Rpc::PreVoteReply{Term{3}, false})), "pre-vote-no"},
        TextCase{fmt::format("{}", Rpc(Rpc::LeaderVote{Term{3}, NodeId{5}})), "leader-vote@5"},
        TextCase{fmt::format("{}", ReceivedMessage{header(2, 40, 40, 2), Rpc::Heartbeat{Term{7}}}),
                 "from @2 heartbeat [term:7 ci:40 ai:40 leader:@2]"},
        TextCase{fmt::format("{}", ReceivedMessage{header(3, 40, 39, 2, NodeSet{NodeId{6}, NodeId{5}}),
                                                   Rpc::PreVote{Term{7}}}),
                 "from @3 pre-vote [term:7 ci:40 ai:39 leader:@2 missing=@5,6]"},
        TextCase{debug_text(NodeId{5}), "NodeId(5)"}, TextCase{debug_text(Term{3}), "Term(3)"},
        TextCase{debug_text(LogIndex{7}), "LogIndex(7)"}, TextCase{debug_text(NodeRole::VELK), "VELK"},
        TextCase{debug_text(NodeSet{NodeId{2}, NodeId{1}}), "NodeSet({1, 2})"},
        TextCase{debug_text(header(2, 40, 39, 2)),
                 "Node { id: NodeId(2), commit_index: LogIndex(40), applied_index: LogIndex(39), minimum_index: "
                 "LogIndex(1), leader: NodeId(2), missing: NodeSet({}), missing_velk: NodeSet({9}) }"},
        TextCase{debug_text(NodeAddress{NodeId{3}, IpAddress::v4({10, 0, 0, 1}), NodeRole::VELK, 5432, std::nullopt,
                                        header(3, 1, 1, 0)}),
                 "NodeAddress { id: NodeId(3), ip: 10.0.0.1, role: VELK, db_port: Some(5432), api_port: None, info: "
                 "Node { id: NodeId(3), commit_index: LogIndex(1), applied_index: LogIndex(1), minimum_index: "
                 "LogIndex(1), leader: NodeId(0), missing: NodeSet({}), missing_velk: NodeSet({9}) } }"},
        TextCase{debug_text(ClusterLog(ClusterLog::AddNode{NodeId{4}, NodeRole::VELK, IpAddress::v4({192, 0, 2, 4})})),
                 "AddNode(NodeId(4), VELK, 192.0.2.4)"},
        TextCase{debug_text(ClusterLog(ClusterLog::VelkReady{NodeId{2}, 5432, 8080})),
                 "VelkReady { id: NodeId(2), db_port: 5432, api_port: 8080 }"},
        TextCase{debug_text(ClusterLog(ClusterLog::SetLeader{NodeId{4}, Term{9}})), "SetLeader(NodeId(4), Term(9))"},
        TextCase{debug_text(ClusterLog(ClusterLog::VelkDown{NodeId{2}})), "VelkDown(NodeId(2))"},
        TextCase{debug_text(Log{LogIndex{5}, Term{2}, Term{1}, ClusterLog::LeaderReady{NodeId{1}}}),
                 "Log { index: LogIndex(5), term: Term(2), prev_log_term: Term(1), payload: LeaderReady(NodeId(1)) }"},
        TextCase{debug_text(ClusterLog(ClusterLog::UpdateConfiguration{})),
                 "UpdateConfiguration(Config { node_timeout: 3s, pre_voting_timeout: 4s, leader_voting_timeout: 30s, "
                 "heartbeat_interval: 1s, replication_factor: 0, quorum_replication: false, "
                 "replication_retry_interval: 2s, autoremove_enabled: false, autoremove_minimum: 5, "
                 "remove_interval: 30s, set_leader_timeout: 30s })"}));

}  // namespace
}  // namespace kolda::state
