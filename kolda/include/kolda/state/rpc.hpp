#pragma once
// The messages between consensus nodes: `Rpc`, the peer message that
// follows the sender's Node header in every RPC datagram; `SysMessage`, the
// header-less start-up exchange; and `ReceivedMessage`, one decoded peer
// datagram as the receiver hands it to the node. Their bytes are in
// kolda/udp/datagram.hpp.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "kolda/state/types.hpp"

namespace kolda::state {

// Six variants in the order of their binary index; each carries the
// sender's term.
class Rpc {
public:
    struct AppendEntry {  // 0: the leader replicates one entry
        Term term;
        kolda::state::AppendEntry entry;
        friend bool operator==(const AppendEntry&, const AppendEntry&) = default;
    };
    struct AppendEntryReply {  // 1: the answer for that log index
        Term term;
        bool success = false;
        LogIndex index;
        friend bool operator==(const AppendEntryReply&, const AppendEntryReply&) = default;
    };
    struct Heartbeat {  // 2: the leader's keep-alive
        Term term;
        friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
    };
    struct PreVote {  // 3: would the others vote for the sender?
        Term term;
        friend bool operator==(const PreVote&, const PreVote&) = default;
    };
    struct PreVoteReply {  // 4
        Term term;
        bool granted = false;
        friend bool operator==(const PreVoteReply&, const PreVoteReply&) = default;
    };
    struct LeaderVote {  // 5: a vote for `node` as leader
        Term term;
        NodeId node;
        friend bool operator==(const LeaderVote&, const LeaderVote&) = default;
    };

    using Variant = std::variant<AppendEntry, AppendEntryReply, Heartbeat, PreVote, PreVoteReply, LeaderVote>;
    static constexpr std::uint32_t variant_count = 6;

    template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&> Rpc(Alternative&& alternative)  // NOLINT: implicit
        : variant_(std::forward<Alternative>(alternative)) {}

    std::uint32_t index() const noexcept { return static_cast<std::uint32_t>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename Alternative>
    const Alternative* get_if() const noexcept {
        return std::get_if<Alternative>(&variant_);
    }
    // The sender's term, whatever the variant.
    Term term() const noexcept;

    friend bool operator==(const Rpc&, const Rpc&) = default;

private:
    Variant variant_;
};

// The start-up exchange: a joining node multicasts Hello, the leader
// answers with the whole cluster map.
class SysMessage {
public:
    struct Hello {  // 0
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    struct ClusterMap {  // 1
        kolda::state::ClusterMap map;
        friend bool operator==(const ClusterMap&, const ClusterMap&) = default;
    };

    using Variant = std::variant<Hello, ClusterMap>;
    static constexpr std::uint32_t variant_count = 2;

    template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&> SysMessage(Alternative&& alternative)  // NOLINT: implicit
        : variant_(std::forward<Alternative>(alternative)) {}

    std::uint32_t index() const noexcept { return static_cast<std::uint32_t>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename Alternative>
    const Alternative* get_if() const noexcept {
        return std::get_if<Alternative>(&variant_);
    }

    friend bool operator==(const SysMessage&, const SysMessage&) = default;

private:
    Variant variant_;
};

// One peer datagram: the sender's status and its message.
struct ReceivedMessage {
    Node header;
    Rpc rpc;
    friend bool operator==(const ReceivedMessage&, const ReceivedMessage&) = default;
};

}  // namespace kolda::state
