// Reading the REST answers' JSON bodies into the consensus values.
#include "kolda/rest/bodies.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"

namespace kolda::rest {

using config_reader::MapReader;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;
using state::ClusterLog;

namespace {

// A number whose text is an integer too large for 64 bits.
bool is_huge_integer(const Value& value) {
    // An integer beyond 64 bits arrives as a Float, so its text has to tell it from a real
    // fraction: 18446744073709551616 qualifies, 1.5 and 1e30 do not.
    if (value.kind() != Value::Kind::Float) {
        return false;
    }
    std::string_view text = value.scalar_text();
    if (text.starts_with('-')) {
        text.remove_prefix(1);
    }
    // The emptiness test matters because all_of is true for an empty range, as would be left of a
    // lone minus sign.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer of the JSON form: no fraction, no exponent, within [min, max].
template <typename T>
ReadResult<T> read_integer(const Value& value, std::string_view expecting) {
    // Tested before the kind, so that an oversized integer is reported as a bad value and not as a
    // wrong type.
    if (is_huge_integer(value)) {
        return std::unexpected(
            ReaderError::invalid_value_text(fmt::format("integer `{}`", value.scalar_text()), expecting, value.mark()));
    }
    if (value.kind() != Value::Kind::Integer) {
        return std::unexpected(ReaderError::invalid_type(value, expecting));
    }
    // The value comes as a magnitude and a separate sign, so the range is checked before anything
    // is narrowed.
    const std::uint64_t magnitude = value.magnitude();
    if constexpr (std::is_signed_v<T>) {
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        // A negative value may reach one further than a positive one. For a 64-bit T the limit is
        // 9223372036854775807, and -9223372036854775808 is still accepted.
        if (value.is_negative() ? magnitude > limit + 1 : magnitude > limit) {
            return std::unexpected(ReaderError::invalid_value(value, expecting));
        }
        // The negation is done in unsigned arithmetic, where it wraps instead of overflowing. For
        // -5 it gives 2^64 - 5, which the cast turns into -5; the lowest value of T works the same
        // way.
        return value.is_negative() ? static_cast<T>(std::uint64_t{0} - magnitude) : static_cast<T>(magnitude);
    } else {
        // Refuses what the cast would wrap: 70000 read as a 16-bit port would otherwise become
        // 4464.
        if (value.is_negative() || magnitude > std::numeric_limits<T>::max()) {
            return std::unexpected(ReaderError::invalid_value(value, expecting));
        }
        return static_cast<T>(magnitude);
    }
}

// The second argument is the type name that appears in error messages as what was expected.
ReadResult<std::uint64_t> json_u64(const Value& value) { return read_integer<std::uint64_t>(value, "u64"); }
ReadResult<std::uint32_t> json_u32(const Value& value) { return read_integer<std::uint32_t>(value, "u32"); }
ReadResult<std::uint16_t> json_u16(const Value& value) { return read_integer<std::uint16_t>(value, "u16"); }

// map_value wraps a number that was read and passes an error through, so range errors reach the
// caller unchanged. The index and term readers work the same way.
ReadResult<state::NodeId> read_node_id(const Value& value) {
    return config_reader::map_value(json_u64(value), [](std::uint64_t id) { return state::NodeId{id}; });
}
ReadResult<state::LogIndex> read_log_index(const Value& value) {
    return config_reader::map_value(json_u64(value), [](std::uint64_t index) { return state::LogIndex{index}; });
}
ReadResult<state::Term> read_term(const Value& value) {
    return config_reader::map_value(json_u32(value), [](std::uint32_t term) { return state::Term{term}; });
}
ReadResult<std::uint16_t> read_port(const Value& value) { return json_u16(value); }

// "tyrn" or "velk", or the one-key object {"velk": null}.
ReadResult<state::NodeRole> read_node_role(const Value& value) {
    // Numbers, null and arrays are turned away here, so read_variant sees only a bare tag or an
    // object.
    if (!value.is_string() && !value.is_mapping()) {
        return std::unexpected(ReaderError::invalid_type(value, "variant identifier"));
    }
    auto variant = config_reader::read_variant(value, {"tyrn", "velk"}, "variant identifier");
    if (!variant) {
        return std::unexpected(std::move(variant).error());
    }
    // An object form is accepted only with null as its value: {"tyrn": null} equals "tyrn", while
    // {"velk": 1} is a type error.
    if (variant->has_payload && !variant->payload.is_null()) {
        return std::unexpected(ReaderError::invalid_type(variant->payload, "unit variant"));
    }
    // The index is the tag's position in the list given to read_variant, so reordering that list
    // would swap the roles.
    return variant->index == 0 ? state::NodeRole::TYRN : state::NodeRole::VELK;
}

// Repeated ids collapse: [3, 1, 3] gives a set of two. One bad id fails the whole set.
ReadResult<state::NodeSet> read_node_set(const Value& value) {
    auto ids = config_reader::read_sequence<state::NodeId>(value, read_node_id);
    if (!ids) {
        return std::unexpected(std::move(ids).error());
    }
    state::NodeSet set;
    for (const state::NodeId id : *ids) {
        set.insert(id);
    }
    return set;
}

// Joins the status of a field reader with the record it filled by reference. On failure the record
// may be half filled and is dropped, so callers see either a complete record or an error.
template <typename T>
ReadResult<T> finish(ReadResult<void> read, T record) {
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    return record;
}

// The `nodes` of a ClusterMap: keys are the ids' decimal digits.
ReadResult<std::map<state::NodeId, state::NodeAddress>> read_nodes(const Value& value) {
    if (!value.is_mapping()) {
        return std::unexpected(ReaderError::invalid_type(value, "a map"));
    }
    std::map<state::NodeId, state::NodeAddress> nodes;
    for (const config_reader::Entry& entry : value.entries()) {
        const std::string& key = entry.key.as_string();
        // With only digits left, overflow is the one way from_chars can still fail. So "abc" is
        // reported as a wrong type, and "18446744073709551616" as an integer out of range.
        const bool digits = !key.empty() &&
                            std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            return std::unexpected(ReaderError::invalid_type(entry.key, "u64"));
        }
        std::uint64_t id = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        if (ec != std::errc{} || end != key.data() + key.size()) {
            return std::unexpected(
                ReaderError::invalid_value_text(fmt::format("integer `{}`", key), "u64", entry.key.mark()));
        }
        auto address = read_node_address(entry.value);
        if (!address) {
            return std::unexpected(std::move(address).error());
        }
        // Different keys can give the same id, as "7" and "07" do; the later entry then replaces
        // the earlier one.
        nodes.insert_or_assign(state::NodeId{id}, std::move(*address));
    }
    return nodes;
}

ReadResult<std::vector<state::Log>> read_logs(const Value& value) {
    return config_reader::read_sequence<state::Log>(value, read_log);
}

// A tuple variant's array of exactly `length` values.
ReadResult<const std::vector<Value>*> tuple_items(const Value& payload, std::size_t length, std::string_view name) {
    if (!payload.is_sequence()) {
        return std::unexpected(ReaderError::invalid_type(payload, name));
    }
    // The exact length is checked here so that callers can index the items without checks of their
    // own.
    if (payload.items().size() != length) {
        return std::unexpected(ReaderError::invalid_length(
            payload.items().size(), fmt::format("{} with {} elements", name, length), payload.mark()));
    }
    // Points into the payload and owns nothing, so it is valid only while the payload lives.
    return &payload.items();
}

// The array holds id, role and address in that order. Reading stops at the first element that
// fails, and its error is returned.
ReadResult<ClusterLog> read_add_node(const Value& payload) {
    auto items = tuple_items(payload, 3, "tuple variant ClusterLog::AddNode");
    if (!items) {
        return std::unexpected(std::move(items).error());
    }
    // The first dereference opens the result, the second follows the pointer to the items.
    auto id = read_node_id((**items)[0]);
    if (!id) {
        return std::unexpected(std::move(id).error());
    }
    auto role = read_node_role((**items)[1]);
    if (!role) {
        return std::unexpected(std::move(role).error());
    }
    auto ip = config_reader::read_ip_address((**items)[2]);
    if (!ip) {
        return std::unexpected(std::move(ip).error());
    }
    return ClusterLog::AddNode{*id, *role, *ip};
}

// The array is id, then term: [2, 7] makes node 2 the leader in term 7.
ReadResult<ClusterLog> read_set_leader(const Value& payload) {
    auto items = tuple_items(payload, 2, "tuple variant ClusterLog::SetLeader");
    if (!items) {
        return std::unexpected(std::move(items).error());
    }
    auto id = read_node_id((**items)[0]);
    if (!id) {
        return std::unexpected(std::move(id).error());
    }
    auto term = read_term((**items)[1]);
    if (!term) {
        return std::unexpected(std::move(term).error());
    }
    return ClusterLog::SetLeader{*id, *term};
}

// Accepts an object or an array. In an array, the values follow the order of the calls below: id,
// database port, API port.
ReadResult<ClusterLog> read_velk_ready(const Value& payload) {
    ClusterLog::VelkReady ready;
    auto read = MapReader(payload, "struct variant ClusterLog::VelkReady")
                    .null_refused()
                    .sequence_accepted()
                    .required("id", ready.id, read_node_id)
                    .required("db", ready.db_port, read_port)
                    .required("api", ready.api_port, read_port)
                    .read();
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    return ready;
}

// Serves the variants whose payload is a lone node id. Entry appears in no parameter, so each call
// must name it.
template <typename Entry>
ReadResult<ClusterLog> read_id_entry(const Value& payload) {
    return config_reader::map_value(read_node_id(payload), [](state::NodeId id) { return ClusterLog(Entry{id}); });
}

// What a bare tag stands for, as its type error names it.
constexpr std::string_view variant_shapes[] = {"tuple variant",   "struct variant",  "newtype variant",
                                               "newtype variant", "newtype variant", "tuple variant",
                                               "newtype variant"};

// T is deduced from the reader passed in. The parsed document is local and ends with this call, so
// a reader must return values that own their data, not views into the document.
template <typename T>
DecodeResult<T> decode(std::string_view body, ReadResult<T> (*read)(const Value&)) {
    auto document = parse_json(body);
    if (!document) {
        return std::unexpected(std::move(document).error());
    }
    return read(*document);
}

}  // namespace

// The quoted keys are the wire format, not the field names: "mi" fills minimum_index and "mdb"
// fills missing_velk. Renaming a field is free, but changing a key or the order of the calls
// changes what can be read.
DecodeResult<state::Node> read_node(const Value& value) {
    state::Node node;
    auto read = MapReader(value, "struct Node")
                    .null_refused()
                    .sequence_accepted()
                    .required("id", node.id, read_node_id)
                    .required("ci", node.commit_index, read_log_index)
                    .required("ai", node.applied_index, read_log_index)
                    .required("mi", node.minimum_index, read_log_index)
                    .required("l", node.leader, read_node_id)
                    .required("m", node.missing, read_node_set)
                    .required("mdb", node.missing_velk, read_node_set)
                    .read();
    return finish(std::move(read), std::move(node));
}

// The ports may be missing and then stay empty, which is how the health check knows to skip a
// node. Unknown keys are refused at this level; the nested info object follows the rules of
// read_node.
DecodeResult<state::NodeAddress> read_node_address(const Value& value) {
    state::NodeAddress address;
    auto read = MapReader(value, "struct NodeAddress")
                    .null_refused()
                    .unknown_refused()
                    .sequence_accepted()
                    .required("id", address.id, read_node_id)
                    .required("ip", address.ip, config_reader::read_ip_address)
                    .required("role", address.role, read_node_role)
                    .maybe("db-port", address.db_port, read_port)
                    .maybe("api-port", address.api_port, read_port)
                    .required("info", address.info, read_node)
                    .read();
    return finish(std::move(read), std::move(address));
}

// Reads downwards through read_nodes, read_node_address and read_node, so one bad value in any
// nested record fails the whole map.
DecodeResult<state::ClusterMap> read_cluster_map(const Value& value) {
    state::ClusterMap map;
    auto read = MapReader(value, "struct ClusterMap")
                    .null_refused()
                    .sequence_accepted()
                    .required("leader", map.leader, read_node_id)
                    .required("nodes", map.nodes, read_nodes)
                    .read();
    return finish(std::move(read), std::move(map));
}

DecodeResult<ClusterLog> read_cluster_log(const Value& value) {
    if (!value.is_string() && !value.is_mapping()) {
        return std::unexpected(ReaderError::invalid_type(value, "variant identifier"));
    }
    // A tag's position here selects both its entry in variant_shapes and its case in the switch,
    // so the three must stay in step. "AL" is index 0 and is read as AddNode, "AN" is index 1 and
    // is read as VelkReady, and "RN" is index 3 and is read as RemoveNode.
    auto variant = config_reader::read_variant(value, {"AL", "AN", "VelkDown", "RN", "UC", "CL", "LR"},
                                               "variant identifier");
    if (!variant) {
        return std::unexpected(std::move(variant).error());
    }
    // Each kind of entry carries data, so a bare tag is an error that names the shape expected:
    // "RN" alone reports a newtype variant, "CL" alone a tuple variant.
    if (!variant->has_payload) {
        return std::unexpected(
            ReaderError::invalid_type_text("unit variant", variant_shapes[variant->index], variant->mark));
    }
    const Value& payload = variant->payload;
    switch (variant->index) {
        case 0: return read_add_node(payload);
        case 1: return read_velk_ready(payload);
        case 2: return read_id_entry<ClusterLog::VelkDown>(payload);
        case 3: return read_id_entry<ClusterLog::RemoveNode>(payload);
        case 4:
            return config_reader::map_value(read_consensus_config(payload), [](state::config::Config config) {
                return ClusterLog(ClusterLog::UpdateConfiguration{config});
            });
        case 5: return read_set_leader(payload);
        // Reached only by index 6, "LR", the last of the seven tags.
        default: return read_id_entry<ClusterLog::LeaderReady>(payload);
    }
}

DecodeResult<state::Log> read_log(const Value& value) {
    // The payload needs some variant to start with. LeaderReady is just a filler: the required
    // payload replaces it, or the record is dropped with the error.
    state::Log log{{}, {}, {}, ClusterLog::LeaderReady{}};
    auto read = MapReader(value, "struct Log")
                    .null_refused()
                    .sequence_accepted()
                    .required("index", log.index, read_log_index)
                    .required("term", log.term, read_term)
                    .required("prev-log-term", log.prev_log_term, read_term)
                    .required("payload", log.payload, read_cluster_log)
                    .read();
    return finish(std::move(read), std::move(log));
}

// Every key is optional, and one left out keeps the value Config starts with. Unknown keys are
// refused, so a misspelt setting gives an error and does not quietly leave that starting value in
// force.
DecodeResult<state::config::Config> read_consensus_config(const Value& value) {
    state::config::Config c;
    using config_reader::read_bool;
    using config_reader::read_duration;
    auto read = MapReader(value, "struct Config")
                    .null_refused()
                    .unknown_refused()
                    .sequence_accepted()
                    .optional("node-timeout", c.node_timeout, read_duration)
                    .optional("pre-voting-timeout", c.pre_voting_timeout, read_duration)
                    .optional("leader-voting-timeout", c.leader_voting_timeout, read_duration)
                    .optional("heartbeat-interval", c.heartbeat_interval, read_duration)
                    .optional("replication-factor", c.replication_factor, json_u64)
                    .optional("quorum-replication", c.quorum_replication, read_bool)
                    .optional("replication-retry-interval", c.replication_retry_interval, read_duration)
                    .optional("autoremove-enabled", c.autoremove_enabled, read_bool)
                    .optional("autoremove-minimum", c.autoremove_minimum, json_u64)
                    .optional("remove-interval", c.remove_interval, read_duration)
                    .optional("set-leader-timeout", c.set_leader_timeout, read_duration)
                    .read();
    return finish(std::move(read), c);
}

namespace {

// How strict the reading is depends on each record: this level does not ask for unknown keys to be
// refused, but the nested config does, so an extra key there fails the whole answer.
ReadResult<state::NewNode> read_new_node(const Value& value) {
    state::NewNode node;
    auto read = MapReader(value, "struct NewNode")
                    .null_refused()
                    .sequence_accepted()
                    .required("node-id", node.node_id, read_node_id)
                    .required("term", node.term, read_term)
                    .required("applied-index", node.applied_index, read_log_index)
                    .required("logs", node.logs, read_logs)
                    .required("map", node.map, read_cluster_map)
                    .required("config", node.config, read_consensus_config)
                    .read();
    return finish(std::move(read), std::move(node));
}

// Holds the same parts as NewNode except the node's id and the map, which join code takes from its
// own search and the REST client.
ReadResult<state::ClusterInfo> read_cluster_info(const Value& value) {
    state::ClusterInfo info;
    auto read = MapReader(value, "struct ClusterInfo")
                    .null_refused()
                    .sequence_accepted()
                    .required("term", info.term, read_term)
                    .required("applied-index", info.applied_index, read_log_index)
                    .required("logs", info.logs, read_logs)
                    .required("config", info.config, read_consensus_config)
                    .read();
    return finish(std::move(read), std::move(info));
}

// The hashes are signed, so negative numbers are valid and the full 64-bit signed range is
// accepted. An item that is not such an integer fails the whole list.
ReadResult<state::ReadonlyHashes> read_readonly_hashes(const Value& value) {
    auto hashes = config_reader::read_sequence<std::int64_t>(
        value, [](const Value& item) { return read_integer<std::int64_t>(item, "i64"); });
    if (!hashes) {
        return std::unexpected(std::move(hashes).error());
    }
    return state::ReadonlyHashes(hashes->begin(), hashes->end());
}

}  // namespace

// The error is either the parser's, for a malformed body, or the reader's, for JSON of the wrong
// shape.
DecodeResult<state::NewNode> json_decode_new_node(std::string_view body) { return decode(body, read_new_node); }

DecodeResult<state::ClusterInfo> json_decode_cluster_info(std::string_view body) {
    return decode(body, read_cluster_info);
}

// The reader is declared with DecodeResult while decode expects a function returning ReadResult. A
// function pointer needs an exact match, so the two names must stand for the same type.
DecodeResult<state::NodeAddress> json_decode_node_address(std::string_view body) {
    return decode(body, read_node_address);
}

DecodeResult<state::ReadonlyHashes> json_decode_readonly_hashes(std::string_view body) {
    return decode(body, read_readonly_hashes);
}

}  // namespace kolda::rest
