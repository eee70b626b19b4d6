#pragma once
// The consensus values as log lines show them: short display texts
// ("velk@3", "3,5,8", "add-velk@4 192.0.2.4", "append-entry#12::remove-node@4",
// "from @2 heartbeat [term:7 ci:40 ai:40 leader:@2]"), through "{}" or the
// `*_text` functions, and the structured debug forms ("NodeId(5)",
// "Node { id: NodeId(1), ... }") through `debug_text`.

#include <string>

#include <fmt/format.h>

#include "kolda/state/config.hpp"
#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"

namespace kolda::state {

// "tyrn" or "velk".
std::string_view role_text(NodeRole role);
// The role text, "@" and the id: "velk@3".
std::string node_address_text(const NodeAddress& address);
// "empty", or the members in ascending order joined by ",": "3,5,8".
std::string node_set_text(const NodeSet& set);
std::string cluster_log_text(const ClusterLog& log);
std::string rpc_text(const Rpc& rpc);
// "from @2 heartbeat [term:7 ci:40 ai:40 leader:@2]", with " missing=@5,6"
// before the "]" when the sender misses anyone.
std::string received_message_text(const ReceivedMessage& message);

std::string debug_text(NodeId id);
std::string debug_text(Term term);
std::string debug_text(LogIndex index);
std::string debug_text(NodeRole role);
std::string debug_text(const NodeSet& set);
std::string debug_text(const Node& node);
std::string debug_text(const NodeAddress& address);
std::string debug_text(const config::Config& config);
std::string debug_text(const ClusterLog& log);
std::string debug_text(const Log& log);

}  // namespace kolda::state

template <>
struct fmt::formatter<kolda::state::NodeId> : fmt::formatter<std::uint64_t> {
    template <typename FormatContext>
    auto format(kolda::state::NodeId id, FormatContext& ctx) const {
        return fmt::formatter<std::uint64_t>::format(id.value, ctx);
    }
};

template <>
struct fmt::formatter<kolda::state::Term> : fmt::formatter<std::uint32_t> {
    template <typename FormatContext>
    auto format(kolda::state::Term term, FormatContext& ctx) const {
        return fmt::formatter<std::uint32_t>::format(term.value, ctx);
    }
};

template <>
struct fmt::formatter<kolda::state::LogIndex> : fmt::formatter<std::uint64_t> {
    template <typename FormatContext>
    auto format(kolda::state::LogIndex index, FormatContext& ctx) const {
        return fmt::formatter<std::uint64_t>::format(index.value, ctx);
    }
};

namespace kolda::state::detail {

// A formatter for a value shown by one of the `*_text` functions above.
template <typename T, std::string (*Text)(const T&)>
struct TextFormatter : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const T& value, FormatContext& ctx) const {
        const std::string text = Text(value);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

}  // namespace kolda::state::detail

template <>
struct fmt::formatter<kolda::state::NodeRole> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(kolda::state::NodeRole role, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(kolda::state::role_text(role), ctx);
    }
};

template <>
struct fmt::formatter<kolda::state::NodeAddress>
    : kolda::state::detail::TextFormatter<kolda::state::NodeAddress, kolda::state::node_address_text> {};
template <>
struct fmt::formatter<kolda::state::NodeSet>
    : kolda::state::detail::TextFormatter<kolda::state::NodeSet, kolda::state::node_set_text> {};
template <>
struct fmt::formatter<kolda::state::ClusterLog>
    : kolda::state::detail::TextFormatter<kolda::state::ClusterLog, kolda::state::cluster_log_text> {};
template <>
struct fmt::formatter<kolda::state::Rpc>
    : kolda::state::detail::TextFormatter<kolda::state::Rpc, kolda::state::rpc_text> {};
template <>
struct fmt::formatter<kolda::state::ReceivedMessage>
    : kolda::state::detail::TextFormatter<kolda::state::ReceivedMessage, kolda::state::received_message_text> {};
