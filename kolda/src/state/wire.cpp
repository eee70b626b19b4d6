// The binary form of the consensus values: readers and writers.
#include "kolda/state/wire.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"
#include "errors/variant_error.hpp"

namespace kolda::state::wire {

namespace {

// The length a UTF-8 sequence announces by its first byte; 0 for a byte no
// sequence starts with.
std::size_t announced_length(std::uint8_t lead) {
    // The range starts at 0xC2 because 0xC0 and 0xC1 could begin nothing but overlong forms, and
    // the last range ends at 0xF4 because higher bytes lie beyond Unicode. So 0xE2 gives 3. A
    // plain ASCII byte matches no range and gives 0 as well.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The consensus peers' words for a fault of the encoding.
WireError in_words(const fixed_wire::Fault& fault) {
    // UnexpectedEnd leaves the switch and takes the return below, which also covers a kind without
    // a case, so there is a result on all paths.
    switch (fault.kind) {
        case fixed_wire::Fault::Kind::SlotFull: return WireError::slot_full();
        case fixed_wire::Fault::Kind::InvalidVariant: return WireError::invalid_variant(fault.index, fault.count);
        case fixed_wire::Fault::Kind::InvalidUtf8: return WireError::invalid_utf8(fault.text);
        case fixed_wire::Fault::Kind::UnexpectedEnd: break;
    }
    return WireError::unexpected_end();
}

// Bridge between the two error types: the primitive reads and writes below pass their result
// through here, so callers of this module deal with WireError alone.
template <typename T>
WireResult<T> named(fixed_wire::Result<T> result) {
    return fixed_wire::named(std::move(result), in_words);
}

// Runs each step in turn; the first failure is the result.
template <typename... Steps>
WireResult<void> all(Steps&&... steps) {
    // Starts as success, which is also the result without steps. The fold stops at the first
    // failure, so later steps do not run. Steps run from left to right, which makes their order in
    // a call the order of the bytes on the wire.
    WireResult<void> result;
    ((result = steps(), result.has_value()) && ...);
    return result;
}

}  // namespace

// Errors.

WireError WireError::unexpected_end() {
    return WireError(Kind::UnexpectedEnd, "io error: failed to fill whole buffer");
}

WireError WireError::slot_full() { return WireError(Kind::SlotFull, "io error: failed to write whole buffer"); }

// The count is the first index that is not allowed: for a type with 2 variants, index 2 is
// reported as outside 0 <= i < 2.
WireError WireError::invalid_variant(std::uint32_t index, std::uint32_t count) {
    return WireError(Kind::InvalidVariant,
                     fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count));
}

WireError WireError::invalid_tag(std::uint8_t tag) {
    return WireError(Kind::InvalidTag, fmt::format("tag for enum is not valid, found {}", tag));
}

WireError WireError::invalid_bool(std::uint8_t byte) {
    return WireError(Kind::InvalidBool, fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte));
}

// Tells two faults apart: text that breaks off inside a character, and bytes that cannot form one.
// Both messages name the byte index where the trouble starts.
WireError WireError::invalid_utf8(std::string_view bytes) {
    // If no invalid place is found, the index falls back to 0 and the whole text is examined.
    const std::size_t at = errors::first_invalid_utf8(bytes).value_or(0);
    const std::string_view rest = bytes.substr(at);
    const errors::Utf8Sequence sequence = errors::utf8_sequence(rest);
    // An empty rest counts as a zero byte, because front() must not be called on an empty view.
    const std::size_t announced = announced_length(static_cast<std::uint8_t>(rest.empty() ? 0 : rest.front()));
    // Incomplete means that the sequence runs to the end of the text and is shorter than its first
    // byte promised. For the bytes 61 E2 82 the trouble starts at index 1; two bytes are left
    // where E2 announces three. A final FF announces 0 and therefore falls through to the other
    // message.
    if (sequence.length == rest.size() && sequence.length < announced) {
        return WireError(Kind::InvalidUtf8,
                         fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}", at));
    }
    return WireError(Kind::InvalidUtf8, fmt::format("string is not valid utf8: invalid utf-8 sequence of {} bytes from "
                                                    "index {}",
                                                    sequence.length, at));
}

WireError WireError::invalid_duration(std::string_view text) {
    return WireError(Kind::InvalidDuration,
                     fmt::format("invalid value: string {}, expected a duration", errors::quoted(text)));
}

// Reader.

WireResult<std::span<const std::uint8_t>> WireReader::bytes(std::size_t length) { return named(in_.bytes(length)); }

// The fixed-size reads leave the work to the underlying reader and translate just its faults.
WireResult<std::uint8_t> WireReader::u8() { return named(in_.u8()); }
WireResult<std::uint16_t> WireReader::u16() { return named(in_.u16()); }
WireResult<std::uint32_t> WireReader::u32() { return named(in_.u32()); }
WireResult<std::uint64_t> WireReader::u64() { return named(in_.u64()); }

WireResult<bool> WireReader::boolean() {
    auto byte = u8();
    if (!byte) {
        return std::unexpected(byte.error());
    }
    // Strict on purpose of the format: a byte of 2 or more is an error and is not taken as true.
    if (*byte > 1) {
        return std::unexpected(WireError::invalid_bool(*byte));
    }
    return *byte == 1;
}

// Reads the byte in front of an optional value: 0 for absent, 1 for present. The rule equals that
// of boolean, but a bad byte gives InvalidTag, so the error shows which of the two was expected.
WireResult<bool> WireReader::option_tag() {
    auto byte = u8();
    if (!byte) {
        return std::unexpected(byte.error());
    }
    if (*byte > 1) {
        return std::unexpected(WireError::invalid_tag(*byte));
    }
    return *byte == 1;
}

WireResult<std::uint32_t> WireReader::variant_index(std::uint32_t count) { return named(in_.variant_index(count)); }

// Callers pass the fewest bytes that one element can take, such as 8 for an id in decode_node_set.
// The figure has to be adjusted when the encoding of an element changes.
WireResult<std::uint64_t> WireReader::count(std::size_t min_element_size) { return named(in_.count(min_element_size)); }

// Returns a string of its own, so the result does not depend on the input buffer staying alive.
WireResult<std::string> WireReader::text() {
    auto text = named(in_.text());
    if (!text) {
        return std::unexpected(text.error());
    }
    return std::string(*text);
}

// A duration travels as text and not as a number. The call needs this-> because the local variable
// of the same name hides the method.
WireResult<config_reader::Duration> WireReader::duration() {
    auto text = this->text();
    if (!text) {
        return std::unexpected(text.error());
    }
    // Well-formed text can still fail here; the error then quotes it. The text has been consumed
    // from the input by that time.
    auto duration = config_reader::parse_duration(*text);
    if (!duration) {
        return std::unexpected(WireError::invalid_duration(*text));
    }
    return *duration;
}

// Writer.

WireResult<void> WireWriter::bytes(std::span<const std::uint8_t> bytes) { return named(out_.bytes(bytes)); }
WireResult<void> WireWriter::u8(std::uint8_t value) { return named(out_.u8(value)); }
WireResult<void> WireWriter::u16(std::uint16_t value) { return named(out_.u16(value)); }
WireResult<void> WireWriter::u32(std::uint32_t value) { return named(out_.u32(value)); }
WireResult<void> WireWriter::u64(std::uint64_t value) { return named(out_.u64(value)); }
// Writes 1 or 0, the two bytes that WireReader::boolean accepts.
WireResult<void> WireWriter::boolean(bool value) { return u8(value ? 1 : 0); }
WireResult<void> WireWriter::text(std::string_view text) { return named(out_.text(text)); }

// The text made here has to be one that config_reader::parse_duration understands, since
// WireReader::duration reads it back that way.
WireResult<void> WireWriter::duration(config_reader::Duration duration) {
    return text(config::duration_text(duration));
}

// Values.

WireResult<void> encode_ip_address(const connection::IpAddress& ip, WireWriter& out) {
    // Index 0 stands for v4 and 1 for v6, followed by the raw octets. No length is sent, because
    // the index settles it.
    return all([&] { return out.u32(ip.is_v4() ? 0 : 1); }, [&] { return out.bytes(ip.octets()); });
}

WireResult<connection::IpAddress> decode_ip_address(WireReader& in) {
    auto tag = in.variant_index(2);
    if (!tag) {
        return std::unexpected(tag.error());
    }
    // The length follows from the index alone. It has to equal the size of the array filled below,
    // or the copy would run past it.
    auto octets = in.bytes(*tag == 0 ? 4 : 16);
    if (!octets) {
        return std::unexpected(octets.error());
    }
    if (*tag == 0) {
        std::array<std::uint8_t, 4> v4{};
        std::copy(octets->begin(), octets->end(), v4.begin());
        return connection::IpAddress::v4(v4);
    }
    std::array<std::uint8_t, 16> v6{};
    std::copy(octets->begin(), octets->end(), v6.begin());
    return connection::IpAddress::v6(v6);
}

// The enum's numeric value is the wire value, so reordering NodeRole would change the format.
WireResult<void> encode_node_role(NodeRole role, WireWriter& out) { return out.u32(static_cast<std::uint32_t>(role)); }

WireResult<NodeRole> decode_node_role(WireReader& in) {
    // The bound of 2 is what makes the cast below valid; a further role needs a higher bound here.
    auto index = in.variant_index(2);
    if (!index) {
        return std::unexpected(index.error());
    }
    return static_cast<NodeRole>(*index);
}

// Writes the number of members and then their ids: a set of 3 and 8 becomes 2, 3, 8. The first
// failed write ends the loop and is returned.
WireResult<void> encode_node_set(const NodeSet& set, WireWriter& out) {
    if (auto count = out.u64(set.size()); !count) {
        return count;
    }
    for (const NodeId id : set) {
        if (auto member = out.u64(id.value); !member) {
            return member;
        }
    }
    return {};
}

WireResult<NodeSet> decode_node_set(WireReader& in) {
    auto count = in.count(8);
    if (!count) {
        return std::unexpected(count.error());
    }
    NodeSet set;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto member = in.u64();
        if (!member) {
            return std::unexpected(member.error());
        }
        // A repeated id collapses: a count of 3 with ids 4, 4 and 9 gives a set of two. All three
        // are still read, so the reader stands at the right place for the next field.
        set.insert(NodeId{*member});
    }
    return set;
}

// Fields carry no names on the wire, so this order is the format. decode_node has to read in the
// same order.
WireResult<void> encode_node(const Node& node, WireWriter& out) {
    return all([&] { return out.u64(node.id.value); }, [&] { return out.u64(node.commit_index.value); },
               [&] { return out.u64(node.applied_index.value); }, [&] { return out.u64(node.minimum_index.value); },
               [&] { return out.u64(node.leader.value); }, [&] { return encode_node_set(node.missing, out); },
               [&] { return encode_node_set(node.missing_velk, out); });
}

WireResult<Node> decode_node(WireReader& in) {
    // Holds the leading numbers in wire order: id, commit index, applied index, minimum index,
    // leader.
    std::uint64_t numbers[5];
    for (std::uint64_t& number : numbers) {
        auto read = in.u64();
        if (!read) {
            return std::unexpected(read.error());
        }
        number = *read;
    }
    auto missing = decode_node_set(in);
    if (!missing) {
        return std::unexpected(missing.error());
    }
    auto missing_velk = decode_node_set(in);
    if (!missing_velk) {
        return std::unexpected(missing_velk.error());
    }
    // The positions must follow encode_node. All five are plain 64-bit numbers, so a mix-up would
    // decode without an error and put values into the wrong fields.
    return Node{NodeId{numbers[0]}, LogIndex{numbers[1]}, LogIndex{numbers[2]},    LogIndex{numbers[3]},
                NodeId{numbers[4]}, std::move(*missing),  std::move(*missing_velk)};
}

namespace {

// An absent port is the single byte 0; port 9000 is the byte 1 followed by the 16-bit number.
WireResult<void> encode_port(const std::optional<std::uint16_t>& port, WireWriter& out) {
    if (!port) {
        return out.u8(0);
    }
    return all([&] { return out.u8(1); }, [&] { return out.u16(*port); });
}

// Two layers in the result: a failed read is the error, while an absent port is a success holding
// an empty optional.
WireResult<std::optional<std::uint16_t>> decode_port(WireReader& in) {
    auto present = in.option_tag();
    if (!present) {
        return std::unexpected(present.error());
    }
    // No number follows an absent port; reading one here would shift all later fields.
    if (!*present) {
        return std::optional<std::uint16_t>{};
    }
    auto port = in.u16();
    if (!port) {
        return std::unexpected(port.error());
    }
    return std::optional<std::uint16_t>{*port};
}

}  // namespace

// The node's info comes last and is written by encode_node, so a change there also alters the form
// of addresses and of the maps that hold them.
WireResult<void> encode_node_address(const NodeAddress& address, WireWriter& out) {
    return all([&] { return out.u64(address.id.value); }, [&] { return encode_ip_address(address.ip, out); },
               [&] { return encode_node_role(address.role, out); }, [&] { return encode_port(address.db_port, out); },
               [&] { return encode_port(address.api_port, out); }, [&] { return encode_node(address.info, out); });
}

// Fills the address field by field in the order of encode_node_address. At the first failure the
// partly filled address is discarded and the error returned.
WireResult<NodeAddress> decode_node_address(WireReader& in) {
    NodeAddress address;
    auto id = in.u64();
    if (!id) {
        return std::unexpected(id.error());
    }
    address.id = NodeId{*id};
    auto ip = decode_ip_address(in);
    if (!ip) {
        return std::unexpected(ip.error());
    }
    address.ip = *ip;
    auto role = decode_node_role(in);
    if (!role) {
        return std::unexpected(role.error());
    }
    address.role = *role;
    auto db_port = decode_port(in);
    if (!db_port) {
        return std::unexpected(db_port.error());
    }
    address.db_port = *db_port;
    auto api_port = decode_port(in);
    if (!api_port) {
        return std::unexpected(api_port.error());
    }
    address.api_port = *api_port;
    auto info = decode_node(in);
    if (!info) {
        return std::unexpected(info.error());
    }
    address.info = std::move(*info);
    return address;
}

// The key is written in front of its address although the address begins with an id too, so an
// entry holds two ids.
WireResult<void> encode_node_map(const std::map<NodeId, NodeAddress>& nodes, WireWriter& out) {
    if (auto count = out.u64(nodes.size()); !count) {
        return count;
    }
    for (const auto& [id, address] : nodes) {
        if (auto entry = all([&] { return out.u64(id.value); }, [&] { return encode_node_address(address, out); });
            !entry) {
            return entry;
        }
    }
    return {};
}

WireResult<std::map<NodeId, NodeAddress>> decode_node_map(WireReader& in) {
    // Every entry takes at least its key and the smallest address.
    auto count = in.count(8 + node_address_min_size);
    if (!count) {
        return std::unexpected(count.error());
    }
    std::map<NodeId, NodeAddress> nodes;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto key = in.u64();
        if (!key) {
            return std::unexpected(key.error());
        }
        auto address = decode_node_address(in);
        if (!address) {
            return std::unexpected(address.error());
        }
        // The key read from the wire decides the place in the map. If a key comes twice, the later
        // address replaces the earlier one, and the map ends up smaller than the count.
        nodes.insert_or_assign(NodeId{*key}, std::move(*address));
    }
    return nodes;
}

// The leader's id goes first, then the counted map of nodes; decode_cluster_map relies on that
// order.
WireResult<void> encode_cluster_map(const ClusterMap& map, WireWriter& out) {
    return all([&] { return out.u64(map.leader.value); }, [&] { return encode_node_map(map.nodes, out); });
}

WireResult<ClusterMap> decode_cluster_map(WireReader& in) {
    auto leader = in.u64();
    if (!leader) {
        return std::unexpected(leader.error());
    }
    auto nodes = decode_node_map(in);
    if (!nodes) {
        return std::unexpected(nodes.error());
    }
    return ClusterMap{NodeId{*leader}, std::move(*nodes)};
}

// Writes the settings in a fixed order, mixing durations as text, 64-bit numbers and single-byte
// flags. A setting that is added, removed or moved has to change at the same place in
// decode_config.
WireResult<void> encode_config(const config::Config& c, WireWriter& out) {
    return all([&] { return out.duration(c.node_timeout); }, [&] { return out.duration(c.pre_voting_timeout); },
               [&] { return out.duration(c.leader_voting_timeout); },
               [&] { return out.duration(c.heartbeat_interval); }, [&] { return out.u64(c.replication_factor); },
               [&] { return out.boolean(c.quorum_replication); },
               [&] { return out.duration(c.replication_retry_interval); },
               [&] { return out.boolean(c.autoremove_enabled); }, [&] { return out.u64(c.autoremove_minimum); },
               [&] { return out.duration(c.remove_interval); }, [&] { return out.duration(c.set_leader_timeout); });
}

WireResult<config::Config> decode_config(WireReader& in) {
    config::Config c;
    // This helper and the two after it store a value into a field and reduce the result to success
    // or failure, which is the shape that all expects. A field is assigned after a successful read
    // and otherwise keeps its old value.
    const auto duration = [&in](config_reader::Duration& field) -> WireResult<void> {
        auto read = in.duration();
        if (!read) {
            return std::unexpected(read.error());
        }
        field = *read;
        return {};
    };
    const auto u64 = [&in](std::uint64_t& field) -> WireResult<void> {
        auto read = in.u64();
        if (!read) {
            return std::unexpected(read.error());
        }
        field = *read;
        return {};
    };
    const auto boolean = [&in](bool& field) -> WireResult<void> {
        auto read = in.boolean();
        if (!read) {
            return std::unexpected(read.error());
        }
        field = *read;
        return {};
    };
    // Must mirror encode_config step by step. Swapping two neighbouring durations would still
    // decode cleanly, with both settings exchanged.
    auto read = all([&] { return duration(c.node_timeout); }, [&] { return duration(c.pre_voting_timeout); },
                    [&] { return duration(c.leader_voting_timeout); }, [&] { return duration(c.heartbeat_interval); },
                    [&] { return u64(c.replication_factor); }, [&] { return boolean(c.quorum_replication); },
                    [&] { return duration(c.replication_retry_interval); },
                    [&] { return boolean(c.autoremove_enabled); }, [&] { return u64(c.autoremove_minimum); },
                    [&] { return duration(c.remove_interval); }, [&] { return duration(c.set_leader_timeout); });
    if (!read) {
        // Settings read before the failure are dropped along with c.
        return std::unexpected(read.error());
    }
    return c;
}

// Writes the number of the variant and then its fields, without a length, so a reader has to know
// a variant to get past it.
WireResult<void> encode_cluster_log(const ClusterLog& log, WireWriter& out) {
    // The position of an alternative in the variant is its number on the wire and selects the case
    // in decode_cluster_log; reordering the alternatives would change the format.
    if (auto index = out.u32(log.index()); !index) {
        return index;
    }
    // The last arm takes the entries whose payload is just an id: VelkDown, RemoveNode and
    // LeaderReady. A new alternative with an id and further fields would also land there and lose
    // those fields, so it needs an arm of its own.
    return std::visit(errors::Overloaded{
                          [&](const ClusterLog::AddNode& e) {
                              return all([&] { return out.u64(e.id.value); },
                                         [&] { return encode_node_role(e.role, out); },
                                         [&] { return encode_ip_address(e.ip, out); });
                          },
                          [&](const ClusterLog::VelkReady& e) {
                              return all([&] { return out.u64(e.id.value); }, [&] { return out.u16(e.db_port); },
                                         [&] { return out.u16(e.api_port); });
                          },
                          [&](const ClusterLog::UpdateConfiguration& e) { return encode_config(e.config, out); },
                          [&](const ClusterLog::SetLeader& e) {
                              return all([&] { return out.u64(e.id.value); }, [&] { return out.u32(e.term.value); });
                          },
                          [&](const auto& e) { return out.u64(e.id.value); },
                      },
                      log.variant());
}

WireResult<ClusterLog> decode_cluster_log(WireReader& in) {
    // An index outside the known variants ends here with an error, which the default case below
    // depends on.
    auto index = in.variant_index(ClusterLog::variant_count);
    if (!index) {
        return std::unexpected(index.error());
    }
    const auto id = [&in]() -> WireResult<NodeId> {
        auto read = in.u64();
        if (!read) {
            return std::unexpected(read.error());
        }
        return NodeId{*read};
    };
    // Shared path for entries that consist of an id: reads it and lets the given function wrap it
    // in the right alternative.
    const auto with_id = [&id](auto make) -> WireResult<ClusterLog> {
        auto read = id();
        if (!read) {
            return std::unexpected(read.error());
        }
        return make(*read);
    };
    switch (*index) {
        // Id, role and address have to be read in the order in which encode_cluster_log writes
        // them.
        case 0: {
            auto node = id();
            if (!node) {
                return std::unexpected(node.error());
            }
            auto role = decode_node_role(in);
            if (!role) {
                return std::unexpected(role.error());
            }
            auto ip = decode_ip_address(in);
            if (!ip) {
                return std::unexpected(ip.error());
            }
            return ClusterLog::AddNode{*node, *role, *ip};
        }
        // The database port comes before the api port; both are 16-bit numbers, so the wire would
        // not reveal a swap. Unlike the ports of an address they are mandatory and have no leading
        // tag.
        case 1: {
            auto node = id();
            if (!node) {
                return std::unexpected(node.error());
            }
            auto db = in.u16();
            if (!db) {
                return std::unexpected(db.error());
            }
            auto api = in.u16();
            if (!api) {
                return std::unexpected(api.error());
            }
            return ClusterLog::VelkReady{*node, *db, *api};
        }
        // The lambda names ClusterLog as its result so that make returns the same type for all
        // entries of this kind.
        case 2: return with_id([](NodeId n) { return ClusterLog(ClusterLog::VelkDown{n}); });
        case 3: return with_id([](NodeId n) { return ClusterLog(ClusterLog::RemoveNode{n}); });
        case 4: {
            auto config = decode_config(in);
            if (!config) {
                return std::unexpected(config.error());
            }
            return ClusterLog::UpdateConfiguration{*config};
        }
        case 5: {
            auto node = id();
            if (!node) {
                return std::unexpected(node.error());
            }
            // A term takes 32 bits, unlike ids and indexes with 64.
            auto term = in.u32();
            if (!term) {
                return std::unexpected(term.error());
            }
            return ClusterLog::SetLeader{*node, Term{*term}};
        }
        // Stands for LeaderReady, the one index left after the cases above. An alternative added
        // behind it needs its own case, or it would be decoded as LeaderReady.
        default: return with_id([](NodeId n) { return ClusterLog(ClusterLog::LeaderReady{n}); });
    }
}

// The entry's own index is not sent; the index of its predecessor stands for it, so entry 8 made
// by AppendEntry::of_log travels as 7. The entry itself comes last because its length depends on
// its variant.
WireResult<void> encode_append_entry(const AppendEntry& entry, WireWriter& out) {
    return all([&] { return out.u64(entry.prev_log_index.value); }, [&] { return out.u32(entry.prev_log_term.value); },
               [&] { return out.u32(entry.log_term.value); }, [&] { return encode_cluster_log(entry.log, out); });
}

WireResult<AppendEntry> decode_append_entry(WireReader& in) {
    auto pli = in.u64();
    if (!pli) {
        return std::unexpected(pli.error());
    }
    // The predecessor's term comes first and the entry's own term second. Both are 32-bit numbers,
    // so exchanging them would go unnoticed here and upset the check in previous_entry_matches.
    auto plt = in.u32();
    if (!plt) {
        return std::unexpected(plt.error());
    }
    auto lt = in.u32();
    if (!lt) {
        return std::unexpected(lt.error());
    }
    auto log = decode_cluster_log(in);
    if (!log) {
        return std::unexpected(log.error());
    }
    // Built once all four parts have been read, so a caller gets a complete entry or an error.
    return AppendEntry{LogIndex{*pli}, Term{*plt}, Term{*lt}, std::move(*log)};
}

}  // namespace kolda::state::wire
