#pragma once
// The JSON bodies of the cluster's REST answers, read into the consensus
// values: the join answer, the cluster information, a node address (the
// new leader of a 417 answer) and the read-only statement list.
//
//   auto info = json_decode_cluster_info(body);
//   if (!info) log(info.error());   // "missing field `term` at line 1 column 2"
//
// A body is one JSON value with nothing but white space after it. Records
// are objects (keys in any order, a repeated key refused) or arrays of
// their values in declared order; integers must fit their type and carry
// no fraction or exponent. Unknown keys are skipped except in NodeAddress
// and Config, which refuse them. Errors carry the line and column where the
// reader stood.

#include <cstdint>
#include <span>
#include <string_view>

#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "kolda/state/types.hpp"

namespace kolda::rest {

using DecodeError = config_reader::ReaderError;
template <typename T>
using DecodeResult = errors::Result<T, DecodeError>;

DecodeResult<state::NewNode> json_decode_new_node(std::string_view body);
DecodeResult<state::ClusterInfo> json_decode_cluster_info(std::string_view body);
DecodeResult<state::NodeAddress> json_decode_node_address(std::string_view body);
DecodeResult<state::ReadonlyHashes> json_decode_readonly_hashes(std::string_view body);

inline std::string_view body_text(std::span<const std::uint8_t> body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// One JSON document as a value tree: objects keep every entry in order
// (repeated keys too), an integer beyond 64 bits is a float whose scalar
// text is its digits. Nesting deeper than 128 levels is refused.
DecodeResult<config_reader::Value> parse_json(std::string_view body);

// The record readers behind the decoders, on a parsed value.
DecodeResult<state::Node> read_node(const config_reader::Value& value);
DecodeResult<state::NodeAddress> read_node_address(const config_reader::Value& value);
DecodeResult<state::ClusterMap> read_cluster_map(const config_reader::Value& value);
DecodeResult<state::ClusterLog> read_cluster_log(const config_reader::Value& value);
DecodeResult<state::Log> read_log(const config_reader::Value& value);
DecodeResult<state::config::Config> read_consensus_config(const config_reader::Value& value);

}  // namespace kolda::rest
