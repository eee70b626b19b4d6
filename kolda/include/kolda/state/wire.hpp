#pragma once
// The fixed-width binary form of the consensus values, as the datagrams
// carry them: little-endian integers, one byte per truth value and option
// tag, a u32 index per enumeration, u64 counts before sets, maps, sequences
// and texts; durations as texts (config::duration_text).
//
//   WireWriter out(slot);                  // a send slot of fixed size
//   auto written = encode_node_set(set, out);
//   WireReader in(received);               // one received datagram
//   auto set = decode_node_set(in);        // advances past what it read
//
// Readers fail at the first field they cannot read and keep nothing of it;
// every count is checked against the bytes left before anything is
// reserved. Writers fail with "failed to write whole buffer" when the next
// value does not fit; the bytes already in the slot are then of no use.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "config_reader/duration.hpp"
#include "connection/address.hpp"
#include "errors/error.hpp"
#include "fixed_wire/reader.hpp"
#include "fixed_wire/writer.hpp"
#include "kolda/state/config.hpp"
#include "kolda/state/types.hpp"

namespace kolda::state::wire {

class WireError final : public errors::Error {
public:
    enum class Kind {
        UnexpectedEnd,    // io error: failed to fill whole buffer
        SlotFull,         // io error: failed to write whole buffer
        InvalidVariant,   // invalid value: integer `7`, expected variant index 0 <= i < 7
        InvalidTag,       // tag for enum is not valid, found 2
        InvalidBool,      // invalid u8 while decoding bool, expected 0 or 1, found 2
        InvalidUtf8,      // string is not valid utf8: <the first bad sequence>
        InvalidDuration,  // invalid value: string "x", expected a duration
    };

    static WireError unexpected_end();
    static WireError slot_full();
    static WireError invalid_variant(std::uint32_t index, std::uint32_t count);
    static WireError invalid_tag(std::uint8_t tag);
    static WireError invalid_bool(std::uint8_t byte);
    // `bytes` is the whole text that failed the check.
    static WireError invalid_utf8(std::string_view bytes);
    static WireError invalid_duration(std::string_view text);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override { return text_; }

private:
    WireError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

template <typename T>
using WireResult = errors::Result<T, WireError>;

// Reads values from the front of one received datagram; the encoding is
// fixed_wire's, the error texts are the consensus peers'.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> bytes) noexcept : in_(bytes) {}

    WireResult<std::uint8_t> u8();
    WireResult<std::uint16_t> u16();
    WireResult<std::uint32_t> u32();
    WireResult<std::uint64_t> u64();
    // One byte, 0 or 1.
    WireResult<bool> boolean();
    // An option's tag byte: true when a value follows.
    WireResult<bool> option_tag();
    // A u32 index below `count`.
    WireResult<std::uint32_t> variant_index(std::uint32_t count);
    // A u64 element count; the end of data when what is left cannot hold
    // that many elements of at least `min_element_size` bytes.
    WireResult<std::uint64_t> count(std::size_t min_element_size);
    // A u64 length and that many bytes of UTF-8.
    WireResult<std::string> text();
    // A text holding a duration.
    WireResult<config_reader::Duration> duration();
    WireResult<std::span<const std::uint8_t>> bytes(std::size_t length);

    std::size_t position() const noexcept { return in_.position(); }
    std::size_t remaining() const noexcept { return in_.remaining(); }

private:
    fixed_wire::Reader in_;
};

// Appends values to one send slot of fixed size.
class WireWriter {
public:
    explicit WireWriter(std::span<std::uint8_t> slot) noexcept : out_(slot) {}

    WireResult<void> u8(std::uint8_t value);
    WireResult<void> u16(std::uint16_t value);
    WireResult<void> u32(std::uint32_t value);
    WireResult<void> u64(std::uint64_t value);
    WireResult<void> boolean(bool value);
    WireResult<void> bytes(std::span<const std::uint8_t> bytes);
    // A u64 length and the bytes.
    WireResult<void> text(std::string_view text);
    // The duration as its text.
    WireResult<void> duration(config_reader::Duration duration);

    std::size_t position() const noexcept { return out_.position(); }
    std::span<const std::uint8_t> written() const noexcept { return out_.written(); }

private:
    fixed_wire::Writer out_;
};

// Encoded sizes that do not depend on the data.
inline constexpr std::size_t node_fixed_size = 56;  // a Node with two empty sets
inline constexpr std::size_t node_address_min_size = 8 + 8 + 4 + 1 + 1 + node_fixed_size;

WireResult<void> encode_ip_address(const connection::IpAddress& ip, WireWriter& out);
WireResult<connection::IpAddress> decode_ip_address(WireReader& in);

WireResult<void> encode_node_role(NodeRole role, WireWriter& out);
WireResult<NodeRole> decode_node_role(WireReader& in);

WireResult<void> encode_node_set(const NodeSet& set, WireWriter& out);
WireResult<NodeSet> decode_node_set(WireReader& in);

// id, ci, ai, mi, l as u64, then m and mdb.
WireResult<void> encode_node(const Node& node, WireWriter& out);
WireResult<Node> decode_node(WireReader& in);

WireResult<void> encode_node_address(const NodeAddress& address, WireWriter& out);
WireResult<NodeAddress> decode_node_address(WireReader& in);

// The `nodes` of a ClusterMap: a count, then NodeId keys and NodeAddress
// values; a key met twice keeps the last value.
WireResult<void> encode_node_map(const std::map<NodeId, NodeAddress>& nodes, WireWriter& out);
WireResult<std::map<NodeId, NodeAddress>> decode_node_map(WireReader& in);

WireResult<void> encode_cluster_map(const ClusterMap& map, WireWriter& out);
WireResult<ClusterMap> decode_cluster_map(WireReader& in);

// The eleven fields in declared order, durations as texts.
WireResult<void> encode_config(const config::Config& config, WireWriter& out);
WireResult<config::Config> decode_config(WireReader& in);

WireResult<void> encode_cluster_log(const ClusterLog& log, WireWriter& out);
WireResult<ClusterLog> decode_cluster_log(WireReader& in);

// pli (u64), plt (u32), lt (u32), then the ClusterLog.
WireResult<void> encode_append_entry(const AppendEntry& entry, WireWriter& out);
WireResult<AppendEntry> decode_append_entry(WireReader& in);

}  // namespace kolda::state::wire
