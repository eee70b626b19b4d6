// The consensus values' display texts and debug forms.
#include "kolda/state/texts.hpp"

#include "errors/variant_error.hpp"

namespace kolda::state {

namespace {

// Turns consensus values into text in two styles. The functions ending in _text give short forms
// for log lines, while the debug_text overloads spell out fields with their type names. Both build
// larger texts from smaller ones: a received message contains its rpc's text, which may contain a
// cluster log's, and a debug form calls the overloads of its members. Nothing here keeps state.
std::string port_debug(const std::optional<std::uint16_t>& port) {
    return port ? fmt::format("Some({})", *port) : std::string("None");
}

}  // namespace

// Every role other than VELK reads as tyrn.
std::string_view role_text(NodeRole role) { return role == NodeRole::VELK ? "velk" : "tyrn"; }

// Gives for example velk@3; the ip and ports are left out.
std::string node_address_text(const NodeAddress& address) {
    return fmt::format("{}@{}", role_text(address.role), address.id.value);
}

// Members are joined by commas without blanks, in the set's own order: 1 and 4 give 1,4. An empty
// set gives a word, so a log line does not end in nothing.
std::string node_set_text(const NodeSet& set) {
    if (set.empty()) {
        return "empty";
    }
    std::string text;
    for (const NodeId id : set) {
        // Empty text marks the first member. This holds because an id adds at least one digit.
        if (!text.empty()) {
            text += ',';
        }
        text += fmt::format("{}", id.value);
    }
    return text;
}

// Shows what identifies an entry, such as velk-down@3; the last three kinds give just their name,
// without id, term or settings. There is no catch-all arm, so a new kind of entry does not compile
// until it has a text here.
std::string cluster_log_text(const ClusterLog& log) {
    return std::visit(errors::Overloaded{
                          [](const ClusterLog::AddNode& e) {
                              return fmt::format("add-{}@{} {}", role_text(e.role), e.id.value, e.ip.to_string());
                          },
                          [](const ClusterLog::VelkReady& e) { return fmt::format("velk-ready@{}", e.id.value); },
                          [](const ClusterLog::VelkDown& e) { return fmt::format("velk-down@{}", e.id.value); },
                          [](const ClusterLog::RemoveNode& e) { return fmt::format("remove-node@{}", e.id.value); },
                          [](const ClusterLog::UpdateConfiguration&) { return std::string("update-configuration"); },
                          [](const ClusterLog::SetLeader&) { return std::string("set-leader"); },
                          [](const ClusterLog::LeaderReady&) { return std::string("leader-ready"); },
                      },
                      log.variant());
}

// An appended entry shows its index and its content, as in append-entry#8::velk-down@3, and the
// reply to it append-entry-success#8, so the two can be matched in a log by their index.
std::string rpc_text(const Rpc& rpc) {
    return std::visit(
        errors::Overloaded{
            [](const Rpc::AppendEntry& m) {
                return fmt::format("append-entry#{}::{}", m.entry.index().value, cluster_log_text(m.entry.log));
            },
            [](const Rpc::AppendEntryReply& m) {
                return fmt::format("append-entry-{}#{}", m.success ? "success" : "fail", m.index.value);
            },
            [](const Rpc::Heartbeat&) { return std::string("heartbeat"); },
            [](const Rpc::PreVote&) { return std::string("pre-vote"); },
            [](const Rpc::PreVoteReply& m) { return std::string(m.granted ? "pre-vote-yes" : "pre-vote-no"); },
            [](const Rpc::LeaderVote& m) { return fmt::format("leader-vote@{}", m.node.value); },
        },
        rpc.variant());
}

// Joins the sender's header and the message on one line, for example: from @2 heartbeat [term:4
// ci:9 ai:9 leader:@1 missing=@3]. The term comes from the message, the indexes and the leader
// from the header.
std::string received_message_text(const ReceivedMessage& message) {
    const Node& header = message.header;
    std::string text = fmt::format("from @{} {} [term:{} ci:{} ai:{} leader:@{}", header.id.value,
                                   rpc_text(message.rpc), message.rpc.term().value, header.commit_index.value,
                                   header.applied_index.value, header.leader.value);
    // Left out when nothing is missing, which is why the closing bracket is added separately
    // afterwards.
    if (!header.missing.empty()) {
        text += " missing=@" + node_set_text(header.missing);
    }
    text += ']';
    return text;
}

// The type name around the number tells an id from a term or an index with the same value.
std::string debug_text(NodeId id) { return fmt::format("NodeId({})", id.value); }
std::string debug_text(Term term) { return fmt::format("Term({})", term.value); }
std::string debug_text(LogIndex index) { return fmt::format("LogIndex({})", index.value); }
// Upper case here, unlike role_text.
std::string debug_text(NodeRole role) { return role == NodeRole::VELK ? "VELK" : "TYRN"; }

// Differs from node_set_text in its separator and in the empty case: 1 and 4 give NodeSet({1, 4}),
// no members give NodeSet({}).
std::string debug_text(const NodeSet& set) {
    std::string members;
    for (const NodeId id : set) {
        if (!members.empty()) {
            members += ", ";
        }
        members += fmt::format("{}", id.value);
    }
    // Doubled braces print as one brace; the pair in the middle takes the members.
    return fmt::format("NodeSet({{{}}})", members);
}

// Shows missing_velk and minimum_index too, which received_message_text leaves out.
std::string debug_text(const Node& node) {
    return fmt::format(
        "Node {{ id: {}, commit_index: {}, applied_index: {}, minimum_index: {}, leader: {}, missing: {}, "
        "missing_velk: {} }}",
        debug_text(node.id), debug_text(node.commit_index), debug_text(node.applied_index),
        debug_text(node.minimum_index), debug_text(node.leader), debug_text(node.missing),
        debug_text(node.missing_velk));
}

// A port that is not set reads None and a set one Some(9000), so an absent port cannot be mistaken
// for port 0. The node's info is nested in full.
std::string debug_text(const NodeAddress& address) {
    return fmt::format("NodeAddress {{ id: {}, ip: {}, role: {}, db_port: {}, api_port: {}, info: {} }}",
                       debug_text(address.id), address.ip.to_string(), debug_text(address.role),
                       port_debug(address.db_port), port_debug(address.api_port), debug_text(address.info));
}

// Arguments are matched to the names by position, so a new setting has to go into the format
// string and the argument list at the same place. Durations use the same text form that
// WireWriter::duration sends.
std::string debug_text(const config::Config& c) {
    using config::duration_text;
    return fmt::format(
        "Config {{ node_timeout: {}, pre_voting_timeout: {}, leader_voting_timeout: {}, heartbeat_interval: {}, "
        "replication_factor: {}, quorum_replication: {}, replication_retry_interval: {}, autoremove_enabled: {}, "
        "autoremove_minimum: {}, remove_interval: {}, set_leader_timeout: {} }}",
        duration_text(c.node_timeout), duration_text(c.pre_voting_timeout), duration_text(c.leader_voting_timeout),
        duration_text(c.heartbeat_interval), c.replication_factor, c.quorum_replication,
        duration_text(c.replication_retry_interval), c.autoremove_enabled, c.autoremove_minimum,
        duration_text(c.remove_interval), duration_text(c.set_leader_timeout));
}

// Keeps the payload that cluster_log_text shortens: a change of leader reads SetLeader(NodeId(3),
// Term(5)) instead of set-leader.
std::string debug_text(const ClusterLog& log) {
    return std::visit(
        errors::Overloaded{
            [](const ClusterLog::AddNode& e) {
                return fmt::format("AddNode({}, {}, {})", debug_text(e.id), debug_text(e.role), e.ip.to_string());
            },
            [](const ClusterLog::VelkReady& e) {
                return fmt::format("VelkReady {{ id: {}, db_port: {}, api_port: {} }}", debug_text(e.id), e.db_port,
                                   e.api_port);
            },
            [](const ClusterLog::VelkDown& e) { return fmt::format("VelkDown({})", debug_text(e.id)); },
            [](const ClusterLog::RemoveNode& e) { return fmt::format("RemoveNode({})", debug_text(e.id)); },
            [](const ClusterLog::UpdateConfiguration& e) {
                return fmt::format("UpdateConfiguration({})", debug_text(e.config));
            },
            [](const ClusterLog::SetLeader& e) {
                return fmt::format("SetLeader({}, {})", debug_text(e.id), debug_text(e.term));
            },
            [](const ClusterLog::LeaderReady& e) { return fmt::format("LeaderReady({})", debug_text(e.id)); },
        },
        log.variant());
}

// The payload goes through the overload for ClusterLog above.
std::string debug_text(const Log& log) {
    return fmt::format("Log {{ index: {}, term: {}, prev_log_term: {}, payload: {} }}", debug_text(log.index),
                       debug_text(log.term), debug_text(log.prev_log_term), debug_text(log.payload));
}

}  // namespace kolda::state
