#pragma once
// The values a consensus node keeps and exchanges with the other members:
// ids, roles, the per-node status record, node addresses, the cluster map,
// the replicated cluster-log entry and the records of the join protocol.
// Their binary form is in wire.hpp, their JSON form in kolda/rest/bodies.hpp,
// their log texts in texts.hpp.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "connection/address.hpp"
#include "kolda/state/config.hpp"

namespace kolda::state {

// A member's id, given by the cluster when the member joins.
struct NodeId {
    std::uint64_t value = 0;
    friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

// An election term.
struct Term {
    std::uint32_t value = 0;
    friend auto operator<=>(const Term&, const Term&) = default;
};

// A position in the replicated log.
struct LogIndex {
    std::uint64_t value = 0;
    friend auto operator<=>(const LogIndex&, const LogIndex&) = default;
};

// The kind of a member; the value is the binary variant index.
enum class NodeRole : std::uint32_t {
    TYRN = 0,  // a pooler node: never votes or leads
    VELK = 1,  // a database node: votes, leads and serves the REST API
};

// A set of ids; iterates in ascending order.
class NodeSet {
public:
    using const_iterator = std::set<NodeId>::const_iterator;

    NodeSet() = default;
    NodeSet(std::initializer_list<NodeId> ids) : ids_(ids) {}

    // False when the id was there already.
    bool insert(NodeId id) { return ids_.insert(id).second; }
    // False when the id was not there.
    bool erase(NodeId id) { return ids_.erase(id) > 0; }
    bool contains(NodeId id) const { return ids_.contains(id); }
    std::size_t size() const noexcept { return ids_.size(); }
    bool empty() const noexcept { return ids_.empty(); }
    void clear() noexcept { ids_.clear(); }
    const_iterator begin() const noexcept { return ids_.begin(); }
    const_iterator end() const noexcept { return ids_.end(); }

    friend bool operator==(const NodeSet&, const NodeSet&) = default;

private:
    std::set<NodeId> ids_;
};

// The status record of one node: the header of every consensus datagram
// and the `info` of a NodeAddress. Wire and JSON keys in the comments.
struct Node {
    NodeId id;               // id
    LogIndex commit_index;   // ci
    LogIndex applied_index;  // ai: the last entry applied
    LogIndex minimum_index;  // mi: the lowest index still held
    NodeId leader;           // l: the leader it follows, 0 for none
    NodeSet missing;         // m: the members it counts as missing
    NodeSet missing_velk;    // mdb: database nodes whose last health check failed

    friend bool operator==(const Node&, const Node&) = default;
};

// Where a member is reached, with its last status.
struct NodeAddress {
    NodeId id;
    connection::IpAddress ip;
    NodeRole role = NodeRole::TYRN;
    std::optional<std::uint16_t> db_port;   // db-port
    std::optional<std::uint16_t> api_port;  // api-port
    Node info;

    friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

// The membership as a leader sends it; each key equals its address's id.
struct ClusterMap {
    NodeId leader;
    std::map<NodeId, NodeAddress> nodes;

    friend bool operator==(const ClusterMap&, const ClusterMap&) = default;
};

// One entry of the replicated cluster log: seven variants, in the order of
// their binary index.
class ClusterLog {
public:
    struct AddNode {  // 0, JSON "AL"
        NodeId id;
        NodeRole role = NodeRole::TYRN;
        connection::IpAddress ip;
        friend bool operator==(const AddNode&, const AddNode&) = default;
    };
    struct VelkReady {  // 1, JSON "AN" {id, db, api}
        NodeId id;
        std::uint16_t db_port = 0;
        std::uint16_t api_port = 0;
        friend bool operator==(const VelkReady&, const VelkReady&) = default;
    };
    struct VelkDown {  // 2, JSON "VelkDown"
        NodeId id;
        friend bool operator==(const VelkDown&, const VelkDown&) = default;
    };
    struct RemoveNode {  // 3, JSON "RN"
        NodeId id;
        friend bool operator==(const RemoveNode&, const RemoveNode&) = default;
    };
    struct UpdateConfiguration {  // 4, JSON "UC"
        config::Config config;
        friend bool operator==(const UpdateConfiguration&, const UpdateConfiguration&) = default;
    };
    struct SetLeader {  // 5, JSON "CL" [id, term]
        NodeId id;
        Term term;
        friend bool operator==(const SetLeader&, const SetLeader&) = default;
    };
    struct LeaderReady {  // 6, JSON "LR"
        NodeId id;
        friend bool operator==(const LeaderReady&, const LeaderReady&) = default;
    };

    using Variant = std::variant<AddNode, VelkReady, VelkDown, RemoveNode, UpdateConfiguration, SetLeader, LeaderReady>;
    static constexpr std::uint32_t variant_count = 7;

    // Implicit from any variant: ClusterLog log = ClusterLog::RemoveNode{NodeId{4}};
    template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&> ClusterLog(
        Alternative&& alternative)  // NOLINT: implicit on purpose
        : variant_(std::forward<Alternative>(alternative)) {}

    // The binary variant index.
    std::uint32_t index() const noexcept { return static_cast<std::uint32_t>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename Alternative>
    const Alternative* get_if() const noexcept {
        return std::get_if<Alternative>(&variant_);
    }

    friend bool operator==(const ClusterLog&, const ClusterLog&) = default;

private:
    Variant variant_;
};

// A cluster-log entry with its position, as the REST answers carry it.
struct Log {
    LogIndex index;
    Term term;           // the term in which it was created
    Term prev_log_term;  // prev-log-term: the term of the entry before it, 0 for the first
    ClusterLog payload;

    friend bool operator==(const Log&, const Log&) = default;
};

// The same entry as an AppendEntry message carries it.
struct AppendEntry {
    LogIndex prev_log_index;  // pli: the entry's own index is pli + 1
    Term prev_log_term;       // plt
    Term log_term;            // lt: the term of this entry
    ClusterLog log;           // l

    static AppendEntry of_log(const Log& log);
    LogIndex index() const noexcept { return LogIndex{prev_log_index.value + 1}; }

    friend bool operator==(const AppendEntry&, const AppendEntry&) = default;
};

// The answer to a join request.
struct NewNode {
    NodeId node_id;          // node-id: the id the cluster gave the new node
    Term term;               // the cluster's current term
    LogIndex applied_index;  // applied-index
    std::vector<Log> logs;   // ascending index order
    ClusterMap map;
    config::Config config;

    friend bool operator==(const NewNode&, const NewNode&) = default;
};

// The answer to an information request.
struct ClusterInfo {
    Term term;
    LogIndex applied_index;  // applied-index
    std::vector<Log> logs;   // ascending index order
    config::Config config;

    friend bool operator==(const ClusterInfo&, const ClusterInfo&) = default;
};

// The read-only statement list: statement hashes as the cluster writes them.
using ReadonlyHashes = std::set<std::int64_t>;

}  // namespace kolda::state

template <>
struct std::hash<kolda::state::NodeId> {
    std::size_t operator()(kolda::state::NodeId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
