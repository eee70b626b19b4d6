#pragma once
// What drives a running consensus node from outside (`NodeCommand`, over its
// unbounded command channel) and what it reports (`NodeEvent`, over its
// unbounded event channel). Commands that expect an answer carry one-shot
// senders; the node answers each at most once, and a sender it drops shows
// as a closed one-shot on the caller's side.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "kolda/state/config.hpp"
#include "kolda/state/errors.hpp"
#include "kolda/state/types.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"

namespace kolda::cluster {

using state::ClusterInfo;
using state::ClusterMap;
using state::LogIndex;
using state::NewNode;
using state::NodeError;
using state::NodeId;
using state::NodeRole;
using state::NodeSet;
using state::Term;

// Where an accepted proposal's entry was appended.
struct Accepted {
    LogIndex index;
    Term term;
    friend bool operator==(const Accepted&, const Accepted&) = default;
};

// A proposal's completion, once the applied index reaches its entry: failed
// when another term's entry took the index (or it is no longer held); the
// node's term at that moment. A refused proposal completes failed at once,
// with a term of no meaning.
struct Completion {
    bool failed = true;
    Term term;
    friend bool operator==(const Completion&, const Completion&) = default;
};

using ProposalReply = runtime::oneshot::Sender<errors::Result<Accepted, NodeError>>;
using CompletionSender = runtime::oneshot::Sender<Completion>;

// Our id with a snapshot of the cluster map.
struct OwnClusterMap {
    NodeId id;
    ClusterMap map;
};

// Twelve commands, in this order.
class NodeCommand {
public:
    struct Stop {};  // emits Stopped and sets the stopped flag; no answer
    struct ProposeAddNode {
        connection::IpAddress ip;
        NodeRole role = NodeRole::TYRN;
        runtime::oneshot::Sender<errors::Result<NewNode, NodeError>> reply;
        CompletionSender completion;
    };
    struct ProposeVelkReady {
        NodeId id;
        std::uint16_t db_port = 0;
        std::uint16_t api_port = 0;
        ProposalReply reply;
        CompletionSender completion;
    };
    struct ProposeVelkDown {
        NodeId id;
        ProposalReply reply;
        CompletionSender completion;
    };
    struct ProposeRemoveNode {
        NodeId id;
        ProposalReply reply;
        CompletionSender completion;
    };
    struct ProposeLeader {  // SetLeader (id, node term + 1)
        NodeId id;
        ProposalReply reply;
        CompletionSender completion;
    };
    struct ProposeLeaderReady {
        NodeId id;
        ProposalReply reply;
        CompletionSender completion;
    };
    struct GetConfig {
        runtime::oneshot::Sender<state::config::Config> reply;
    };
    struct ProposeConfig {
        state::config::Config config;
        ProposalReply reply;
        CompletionSender completion;
    };
    struct SetMissingVelk {  // replaces our missing-velk set; no answer
        NodeSet ids;
    };
    struct GetClusterMap {
        runtime::oneshot::Sender<OwnClusterMap> reply;
    };
    struct GetInfo {  // term, applied index, buffered logs, settings
        runtime::oneshot::Sender<ClusterInfo> reply;
    };

    using Variant =
        std::variant<Stop, ProposeAddNode, ProposeVelkReady, ProposeVelkDown, ProposeRemoveNode, ProposeLeader,
                     ProposeLeaderReady, GetConfig, ProposeConfig, SetMissingVelk, GetClusterMap, GetInfo>;

    template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&> NodeCommand(
        Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant_(std::forward<Alternative>(alternative)) {}

    std::size_t index() const noexcept { return variant_.index(); }
    Variant& variant() noexcept { return variant_; }
    const Variant& variant() const noexcept { return variant_; }
    template <typename Alternative>
    Alternative* get_if() noexcept {
        return std::get_if<Alternative>(&variant_);
    }

private:
    Variant variant_;
};

// Twelve events, in this order; plain values.
class NodeEvent {
public:
    struct OwnNodeReady {  // a VelkReady entry for our own id was applied (after VelkNodeReady)
        friend bool operator==(const OwnNodeReady&, const OwnNodeReady&) = default;
    };
    struct Stopped {  // the command channel closed, Stop, or our own RemoveNode
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct NodeAdded {
        state::NodeAddress address;
        friend bool operator==(const NodeAdded&, const NodeAdded&) = default;
    };
    struct VelkNodeReady {  // the address with its ports set
        state::NodeAddress address;
        friend bool operator==(const VelkNodeReady&, const VelkNodeReady&) = default;
    };
    struct VelkNodeDown {  // the address with both ports cleared
        state::NodeAddress address;
        friend bool operator==(const VelkNodeDown&, const VelkNodeDown&) = default;
    };
    struct NodeRemoved {  // another node was removed
        state::NodeAddress address;
        friend bool operator==(const NodeRemoved&, const NodeRemoved&) = default;
    };
    struct LogAdded {  // as leader, this node appended a proposed entry
        state::Log log;
        friend bool operator==(const LogAdded&, const LogAdded&) = default;
    };
    struct LeaderLost {
        Term term;
        friend bool operator==(const LeaderLost&, const LeaderLost&) = default;
    };
    struct LeaderChanged {
        NodeId leader;
        Term term;
        friend bool operator==(const LeaderChanged&, const LeaderChanged&) = default;
    };
    struct LeaderIsReady {
        NodeId id;
        friend bool operator==(const LeaderIsReady&, const LeaderIsReady&) = default;
    };
    struct NodesReturned {  // ids that left our missing set
        NodeSet ids;
        friend bool operator==(const NodesReturned&, const NodesReturned&) = default;
    };
    struct NodesMissing {  // ids that entered our missing set
        NodeSet ids;
        friend bool operator==(const NodesMissing&, const NodesMissing&) = default;
    };

    using Variant = std::variant<OwnNodeReady, Stopped, NodeAdded, VelkNodeReady, VelkNodeDown, NodeRemoved, LogAdded,
                                 LeaderLost, LeaderChanged, LeaderIsReady, NodesReturned, NodesMissing>;

    template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&> NodeEvent(
        Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant_(std::forward<Alternative>(alternative)) {}

    std::size_t index() const noexcept { return variant_.index(); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename Alternative>
    const Alternative* get_if() const noexcept {
        return std::get_if<Alternative>(&variant_);
    }

    friend bool operator==(const NodeEvent&, const NodeEvent&) = default;

private:
    Variant variant_;
};

using CommandSender = runtime::mpsc::UnboundedSender<NodeCommand>;
using CommandReceiver = runtime::mpsc::Receiver<NodeCommand>;
using EventSender = runtime::mpsc::UnboundedSender<NodeEvent>;
using EventReceiver = runtime::mpsc::Receiver<NodeEvent>;

}  // namespace kolda::cluster
