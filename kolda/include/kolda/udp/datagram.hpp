#pragma once
// The bytes of the consensus datagrams. An RPC datagram is the sender's
// Node header followed by one Rpc; a Sys datagram is one SysMessage alone.
//
//   auto header = encode_node_header(own, header_slot);   // bytes written
//   auto payload = encode_rpc(rpc, payload_slot);
//   WireReader in(received);
//   auto node = decode_node(in);   // then, from the same reader:
//   auto rpc = decode_rpc(in);     // bytes left behind are ignored
//
// The encoders write into the caller's fixed-size slot from its start and
// fail with "failed to write whole buffer" when it is too small; the
// decoders fail at the first field they cannot read (wire.hpp).

#include <cstddef>
#include <cstdint>
#include <span>

#include "kolda/state/rpc.hpp"
#include "kolda/state/types.hpp"
#include "kolda/state/wire.hpp"

namespace kolda::udp {

using state::wire::WireReader;
using state::wire::WireResult;
using state::wire::WireWriter;

// Each returns the number of bytes written at the start of `slot`.
WireResult<std::size_t> encode_node_header(const state::Node& node, std::span<std::uint8_t> slot);
WireResult<std::size_t> encode_rpc(const state::Rpc& rpc, std::span<std::uint8_t> slot);
WireResult<std::size_t> encode_sys_message(const state::SysMessage& message, std::span<std::uint8_t> slot);

// The same, appending to a writer.
WireResult<void> encode_rpc(const state::Rpc& rpc, WireWriter& out);
WireResult<void> encode_sys_message(const state::SysMessage& message, WireWriter& out);

// The header's reader is the Node's own.
using state::wire::decode_node;
WireResult<state::Rpc> decode_rpc(WireReader& in);
WireResult<state::SysMessage> decode_sys_message(WireReader& in);

}  // namespace kolda::udp
