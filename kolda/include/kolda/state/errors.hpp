#pragma once
// The consensus node's errors: `NodeError` (the node's own), `StateError`
// (its consensus state), `LogError` (its log buffer), and the role check's
// `role::NodeError`.
//
// Besides its display text (`message()`, without the cause; the error chain
// adds it) each offers `description()` ("NodeError :: PushLog") and
// `debug()` ("ApplyLog { index: LogIndex(5), source: NotLeader }").

#include <cstdint>
#include <string>
#include <variant>

#include "connection/address.hpp"
#include "errors/variant_error.hpp"
#include "kolda/state/types.hpp"
#include "kolda/udp/errors.hpp"

namespace kolda::state {

namespace log_error_variants {
struct WrongCommitCount {
    std::uint64_t count;
    std::uint64_t max_apply_count;
};
struct LogNotFound {
    LogIndex index;
    LogIndex minimum_index;
};
enum class Kind { WrongCommitCount, LogNotFound };
}  // namespace log_error_variants

// The log buffer's error.
class LogError final
    : public errors::VariantError<log_error_variants::Kind, log_error_variants::WrongCommitCount,
                                  log_error_variants::LogNotFound> {
public:
    using VariantError::VariantError;
    std::string message() const override;
    std::string variant_name() const;
    std::string description() const { return "LogError :: " + variant_name(); }
    std::string debug() const;
};

namespace state_error_variants {
struct NodeNotInCluster {
    NodeId id;
};
struct ListenerNode {
    NodeId id;
};
struct NotLeader {};
struct LogBufferError {
    LogError source;
};
enum class Kind { NodeNotInCluster, ListenerNode, NotLeader, LogBufferError };
}  // namespace state_error_variants

// The consensus state's error.
class StateError final
    : public errors::VariantError<state_error_variants::Kind, state_error_variants::NodeNotInCluster,
                                  state_error_variants::ListenerNode, state_error_variants::NotLeader,
                                  state_error_variants::LogBufferError> {
public:
    using VariantError::VariantError;
    std::string message() const override;
    std::string variant_name() const;
    std::string description() const { return "StateError :: " + variant_name(); }
    std::string debug() const;
};

namespace node_error_variants {
struct UdpConfiguration {
    udp::UdpConfigError source;
};
struct UdpSend {
    udp::UdpSenderError source;
};
struct UdpReceive {
    udp::UdpReceiverError source;
};
struct UpdateAppliedIndex {
    StateError source;
};
struct PushLog {
    StateError source;
};
struct ApplyLog {
    LogIndex index;
    StateError source;
};
struct MissingPayload {
    LogIndex index;
    Term term;
};
struct NotLeader {};
struct NotInCluster {
    NodeId id;
};
struct AlreadyInCluster {
    NodeId id;
};
struct IpInUse {
    connection::IpAddress ip;
};
struct RemoveLeader {};
struct VelkDownLeader {};
struct NotVelk {};
struct VelkReadyRequired {};
struct AlreadyLeader {};
struct LeaderMissing {};
struct Stopped {};
struct LogNotCommitted {};
enum class Kind {
    UdpConfiguration,
    UdpSend,
    UdpReceive,
    UpdateAppliedIndex,
    PushLog,
    ApplyLog,
    MissingPayload,
    NotLeader,
    NotInCluster,
    AlreadyInCluster,
    IpInUse,
    RemoveLeader,
    VelkDownLeader,
    NotVelk,
    VelkReadyRequired,
    AlreadyLeader,
    LeaderMissing,
    Stopped,
    LogNotCommitted,
};
}  // namespace node_error_variants

// The node's error; only the first six variants have a cause.
class NodeError final
    : public errors::VariantError<
          node_error_variants::Kind, node_error_variants::UdpConfiguration, node_error_variants::UdpSend,
          node_error_variants::UdpReceive, node_error_variants::UpdateAppliedIndex, node_error_variants::PushLog,
          node_error_variants::ApplyLog, node_error_variants::MissingPayload, node_error_variants::NotLeader,
          node_error_variants::NotInCluster, node_error_variants::AlreadyInCluster, node_error_variants::IpInUse,
          node_error_variants::RemoveLeader, node_error_variants::VelkDownLeader, node_error_variants::NotVelk,
          node_error_variants::VelkReadyRequired, node_error_variants::AlreadyLeader,
          node_error_variants::LeaderMissing, node_error_variants::Stopped, node_error_variants::LogNotCommitted> {
public:
    using VariantError::VariantError;
    std::string message() const override;
    std::string variant_name() const;
    std::string description() const { return "NodeError :: " + variant_name(); }
    std::string debug() const;
};

namespace role {

// An operation that needs a node of kind VELK met another: "velk node expected".
class NodeError final : public errors::Error {
public:
    std::string message() const override { return "velk node expected"; }
    std::string variant_name() const { return "VelkExpected"; }
    std::string description() const { return "NodeError :: VelkExpected"; }
    std::string debug() const { return "VelkExpected"; }
};

}  // namespace role

}  // namespace kolda::state
