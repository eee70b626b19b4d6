// The consensus datagrams' bytes: the Node header, Rpc and SysMessage.
#include "kolda/udp/datagram.hpp"

#include "errors/variant_error.hpp"

namespace kolda::udp {

using state::Rpc;
using state::SysMessage;

namespace {

// Runs an encoder over a writer that starts at the slot's first byte and returns the number of
// bytes written. After an error the slot may hold part of a message, so its content must not be
// used.
template <typename Encode>
WireResult<std::size_t> into_slot(std::span<std::uint8_t> slot, Encode encode) {
    WireWriter out(slot);
    if (auto written = encode(out); !written) {
        return std::unexpected(written.error());
    }
    return out.position();
}

}  // namespace

// The length returned here becomes the length of the header vector that udp_flush sets for each
// queued datagram.
WireResult<std::size_t> encode_node_header(const state::Node& node, std::span<std::uint8_t> slot) {
    return into_slot(slot, [&](WireWriter& out) { return state::wire::encode_node(node, out); });
}

// The inner call is not a recursion: out is a WireWriter, which selects the overload that writes
// the fields.
WireResult<std::size_t> encode_rpc(const Rpc& rpc, std::span<std::uint8_t> slot) {
    return into_slot(slot, [&](WireWriter& out) { return encode_rpc(rpc, out); });
}

WireResult<std::size_t> encode_sys_message(const SysMessage& message, std::span<std::uint8_t> slot) {
    return into_slot(slot, [&](WireWriter& out) { return encode_sys_message(message, out); });
}

// Writes the variant index, the term, then the fields of the kind. decode_rpc reads in the same
// order, so a change in one needs the same change in the other.
WireResult<void> encode_rpc(const Rpc& rpc, WireWriter& out) {
    if (auto index = out.u32(rpc.index()); !index) {
        return index;
    }
    if (auto term = out.u32(rpc.term().value); !term) {
        return term;
    }
    // Heartbeat and PreVote have no fields and fall to the generic last case. A new kind with
    // fields would land there too, without a compile error, and be sent without them.
    return std::visit(errors::Overloaded{
                          [&](const Rpc::AppendEntry& m) { return state::wire::encode_append_entry(m.entry, out); },
                          [&](const Rpc::AppendEntryReply& m) -> WireResult<void> {
                              if (auto success = out.boolean(m.success); !success) {
                                  return success;
                              }
                              return out.u64(m.index.value);
                          },
                          [&](const Rpc::PreVoteReply& m) { return out.boolean(m.granted); },
                          [&](const Rpc::LeaderVote& m) { return out.u64(m.node.value); },
                          [](const auto&) { return WireResult<void>{}; },
                      },
                      rpc.variant());
}

// Hello is its index alone; only ClusterMap has a body.
WireResult<void> encode_sys_message(const SysMessage& message, WireWriter& out) {
    if (auto index = out.u32(message.index()); !index) {
        return index;
    }
    if (const auto* map = message.get_if<SysMessage::ClusterMap>()) {
        return state::wire::encode_cluster_map(map->map, out);
    }
    return {};
}

// Reads from where the reader stands, which lets the batch decode the node header first and go on
// with the same reader.
WireResult<Rpc> decode_rpc(WireReader& in) {
    // The index is checked against the number of kinds here, and the switch below relies on that:
    // its default case stands for LeaderVote, index 5. The case numbers follow the order of the
    // variant's kinds, so reordering those would change the wire format.
    auto index = in.variant_index(Rpc::variant_count);
    if (!index) {
        return std::unexpected(index.error());
    }
    auto term = in.u32();
    if (!term) {
        return std::unexpected(term.error());
    }
    // Each kind carries the term, so it is read once before the kinds part ways.
    const state::Term sender_term{*term};
    switch (*index) {
        case 0: {
            auto entry = state::wire::decode_append_entry(in);
            if (!entry) {
                return std::unexpected(entry.error());
            }
            return Rpc::AppendEntry{sender_term, std::move(*entry)};
        }
        case 1: {
            auto success = in.boolean();
            if (!success) {
                return std::unexpected(success.error());
            }
            auto log_index = in.u64();
            if (!log_index) {
                return std::unexpected(log_index.error());
            }
            return Rpc::AppendEntryReply{sender_term, *success, state::LogIndex{*log_index}};
        }
        case 2: return Rpc::Heartbeat{sender_term};
        case 3: return Rpc::PreVote{sender_term};
        case 4: {
            auto granted = in.boolean();
            if (!granted) {
                return std::unexpected(granted.error());
            }
            return Rpc::PreVoteReply{sender_term, *granted};
        }
        default: {
            auto node = in.u64();
            if (!node) {
                return std::unexpected(node.error());
            }
            return Rpc::LeaderVote{sender_term, state::NodeId{*node}};
        }
    }
}

// Index 0 is Hello, which has no body to read. After the check against variant_count the only
// other index is taken to be ClusterMap.
WireResult<SysMessage> decode_sys_message(WireReader& in) {
    auto index = in.variant_index(SysMessage::variant_count);
    if (!index) {
        return std::unexpected(index.error());
    }
    if (*index == 0) {
        return SysMessage::Hello{};
    }
    auto map = state::wire::decode_cluster_map(in);
    if (!map) {
        return std::unexpected(map.error());
    }
    return SysMessage::ClusterMap{std::move(*map)};
}

}  // namespace kolda::udp
