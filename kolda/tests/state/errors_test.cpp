/*
 * Checks how node, state and log errors present themselves: the message with its chain of causes,
 * the short description and the debug form. Each table row passes through error_case, which
 * renders the error at once and stores the resulting strings beside the expected ones. The
 * parameterised test then compares plain strings and needs no knowledge of the error types. A
 * separate test asks errors directly whether they have a source. Any change to a message, a
 * variant name or a debug field has to be made in the table as well.
 */
#include "kolda/state/errors.hpp"

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"

namespace kolda::state {
namespace {

namespace nv = node_error_variants;
namespace sv = state_error_variants;
namespace lv = log_error_variants;

// Holds the rendered texts and the expected ones as owned strings, so that errors of different
// types fit one parameter type and nothing refers to the error after the row is built. The name
// also becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct ErrorCase {
    std::string name;
    std::string chain;
    std::string description;
    std::string debug;
    std::string expected_chain;
    std::string expected_description;
    std::string expected_debug;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
    // failure would show the raw bytes of the struct.
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

// Works for any E that has description() and debug() and that errors::chain_text accepts. The
// three texts after the error are the expected ones.
template <typename E>
ErrorCase error_case(std::string name, const E& error, std::string chain, std::string description, std::string debug) {
    // The initialisers go by position, rendered texts first and expected texts second. All fields
    // are strings, so reordering the struct would still compile and would mix up the comparisons.
    return ErrorCase{std::move(name),  errors::chain_text(error), error.description(), error.debug(),
                     std::move(chain), std::move(description),    std::move(debug)};
}

class ErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

// The chain starts with the error's own message and, if there is a cause, adds "Caused by:" and
// one arrow line per level. ApplyLog has two such lines, "log buffer error" and "log not found at
// index 5, minimum index is 9". The description names the outermost error alone, while the debug
// form nests all levels.
TEST_P(ErrorTexts, ShowTextCauseDescriptionAndDebugForm) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.chain, c.expected_chain);
    EXPECT_EQ(c.description, c.expected_description);
    EXPECT_EQ(c.debug, c.expected_debug);
}

// Gives a cause that has a cause of its own, so the UdpConfiguration row must print two arrow
// lines.
udp::UdpConfigError interface_not_present() {
    return udp::udp_config_error_variants::InterfaceError{
        udp::interface_error_variants::Unknown{"eth9", {"lo", "eth0"}}};
}

// Wraps a LogError in a StateError; inside ApplyLog that makes three levels, and the numbers 5 and
// 9 must come through from the innermost one.
StateError log_not_found() { return sv::LogBufferError{LogError(lv::LogNotFound{LogIndex{5}, LogIndex{9}})}; }

// The rows are built when GoogleTest registers the tests, before any test body runs. The last row
// uses role::NodeError, a separate type without variants whose description also begins with
// "NodeError ::". The closing lambda names each test after its row instead of its position.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorTexts,
    ::testing::Values(
        error_case("UdpConfiguration", NodeError(nv::UdpConfiguration{interface_not_present()}),
                   "udp configuration error\nCaused by:\n  -> network interface error\n  -> network interface 'eth9' "
                   "not found. present interfaces: [\"lo\", \"eth0\"]",
                   "NodeError :: UdpConfiguration",
                   "UdpConfiguration { source: InterfaceError { source: Unknown { interface: \"eth9\", interfaces: "
                   "[\"lo\", \"eth0\"] } } }"),
        error_case("PushLog", NodeError(nv::PushLog{StateError(sv::NotLeader{})}),
                   "error while pushing log to state\nCaused by:\n  -> current node is not leader node",
                   "NodeError :: PushLog", "PushLog { source: NotLeader }"),
        error_case("ApplyLog", NodeError(nv::ApplyLog{LogIndex{7}, log_not_found()}),
                   "error while applying log(#7) to state\nCaused by:\n  -> log buffer error\n  -> log not found at "
                   "index 5, minimum index is 9",
                   "NodeError :: ApplyLog",
                   "ApplyLog { index: LogIndex(7), source: LogBufferError { source: LogNotFound { index: LogIndex(5), "
                   "minimum_index: LogIndex(9) } } }"),
        error_case("UdpSend",
                   NodeError(nv::UdpSend{
                       udp::udp_sender_error_variants::RpcSerialization{wire::WireError::slot_full()}}),
                   "udp error, while sending\nCaused by:\n  -> error while rpc serialization\n  -> io error: failed "
                   "to write whole buffer",
                   "NodeError :: UdpSend",
                   "UdpSend { source: RpcSerialization { source: WireError(\"io error: failed to write whole "
                   "buffer\") } }"),
        error_case("MissingPayload", NodeError(nv::MissingPayload{LogIndex{4}, Term{2}}),
                   "missing payload error (log index: 4, term: 2)", "NodeError :: MissingPayload",
                   "MissingPayload { index: LogIndex(4), term: Term(2) }"),
        error_case("NotInCluster", NodeError(nv::NotInCluster{NodeId{8}}), "node@8 not in cluster",
                   "NodeError :: NotInCluster", "NotInCluster { id: NodeId(8) }"),
        error_case("AlreadyInCluster", NodeError(nv::AlreadyInCluster{NodeId{8}}), "node@8 already in cluster",
                   "NodeError :: AlreadyInCluster", "AlreadyInCluster { id: NodeId(8) }"),
        error_case("IpInUse", NodeError(nv::IpInUse{connection::IpAddress::v4({10, 0, 0, 5})}),
                   "node with ip 10.0.0.5 already in cluster", "NodeError :: IpInUse", "IpInUse { ip: 10.0.0.5 }"),
        error_case("RemoveLeader", NodeError(nv::RemoveLeader{}), "trying to remove leader",
                   "NodeError :: RemoveLeader", "RemoveLeader"),
        error_case("VelkDownLeader", NodeError(nv::VelkDownLeader{}), "trying to velk-down leader",
                   "NodeError :: VelkDownLeader", "VelkDownLeader"),
        error_case("NotVelk", NodeError(nv::NotVelk{}), "node is not velk", "NodeError :: NotVelk", "NotVelk"),
        error_case("VelkReadyRequired", NodeError(nv::VelkReadyRequired{}), "velk ready node required",
                   "NodeError :: VelkReadyRequired", "VelkReadyRequired"),
        error_case("AlreadyLeader", NodeError(nv::AlreadyLeader{}), "our node is leader already",
                   "NodeError :: AlreadyLeader", "AlreadyLeader"),
        error_case("LeaderMissing", NodeError(nv::LeaderMissing{}), "cannot set leader to missing node",
                   "NodeError :: LeaderMissing", "LeaderMissing"),
        error_case("NotLeader", NodeError(nv::NotLeader{}), "node is not leader", "NodeError :: NotLeader",
                   "NotLeader"),
        error_case("Stopped", NodeError(nv::Stopped{}), "node is stopped", "NodeError :: Stopped", "Stopped"),
        error_case("LogNotCommitted", NodeError(nv::LogNotCommitted{}), "log is not commited",
                   "NodeError :: LogNotCommitted", "LogNotCommitted"),
        error_case("ListenerNode", StateError(sv::ListenerNode{NodeId{3}}), "node #3 is listener",
                   "StateError :: ListenerNode", "ListenerNode { id: NodeId(3) }"),
        error_case("NodeNotInCluster", StateError(sv::NodeNotInCluster{NodeId{3}}), "node #3 not in cluster",
                   "StateError :: NodeNotInCluster", "NodeNotInCluster { id: NodeId(3) }"),
        error_case("WrongCommitCount", LogError(lv::WrongCommitCount{12, 10}),
                   "apply count(12) > maximum log count(10)", "LogError :: WrongCommitCount",
                   "WrongCommitCount { count: 12, max_apply_count: 10 }"),
        error_case("VelkExpected", role::NodeError{}, "velk node expected", "NodeError :: VelkExpected",
                   "VelkExpected")),
    [](const auto& info) { return info.param.name; });

// The table already shows the causes of UdpConfiguration, PushLog, ApplyLog and UdpSend. The two
// errors with a cause that have no row there are checked here, along with two that must return
// null.
TEST(ErrorTexts, OnlyTheFirstSixNodeErrorsHaveACause) {
    EXPECT_NE(NodeError(nv::UpdateAppliedIndex{StateError(sv::NotLeader{})}).source(), nullptr);
    EXPECT_NE(NodeError(nv::UdpReceive{udp::udp_receiver_error_variants::Readable{
                            errors::IoError::of_kind(errors::IoError::Kind::WouldBlock)}})
                  .source(),
              nullptr);
    EXPECT_EQ(NodeError(nv::MissingPayload{LogIndex{1}, Term{1}}).source(), nullptr);
    EXPECT_EQ(NodeError(nv::IpInUse{}).source(), nullptr);
}

}  // namespace
}  // namespace kolda::state
