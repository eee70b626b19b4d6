// Fuzz target: a consensus datagram as a node receives it, read both as an
// RPC datagram (the sender's Node header, then one Rpc) and as a Sys
// datagram; every value read encodes to bytes that read back to it.
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "fuzz/targets.hpp"
#include "kolda/udp/datagram.hpp"

namespace fuzz {

namespace {

namespace udp = kolda::udp;

// A value read from `input_size` bytes takes no more than a few times as
// many written again (a duration's text may grow).
template <typename Value, typename Encode, typename Decode>
void check_round_trip(const Value& value, std::size_t input_size, Encode encode, Decode decode, const char* what) {
    std::vector<std::uint8_t> slot(4 * input_size + 4096);
    auto written = encode(value, std::span<std::uint8_t>(slot));
    if (!written) {
        fail(fmt::format("a decoded {} does not encode: {}", what, written.error().message()));
    }
    udp::WireReader in(std::span<const std::uint8_t>(slot).first(*written));
    auto again = decode(in);
    if (!again || !(*again == value) || in.remaining() != 0) {
        fail(fmt::format("a {} does not come back from its bytes", what));
    }
}

}  // namespace

void kolda_datagram(Input input) {
    {
        udp::WireReader in(input);
        auto header = udp::decode_node(in);
        if (header) {
            check_round_trip(
                *header, input.size(),
                [](const auto& node, std::span<std::uint8_t> slot) { return udp::encode_node_header(node, slot); },
                [](udp::WireReader& reader) { return udp::decode_node(reader); }, "Node header");
            auto rpc = udp::decode_rpc(in);
            if (rpc) {
                check_round_trip(
                    *rpc, input.size(),
                    [](const auto& value, std::span<std::uint8_t> slot) { return udp::encode_rpc(value, slot); },
                    [](udp::WireReader& reader) { return udp::decode_rpc(reader); }, "Rpc");
            }
        }
    }
    udp::WireReader in(input);
    auto message = udp::decode_sys_message(in);
    if (message) {
        check_round_trip(
            *message, input.size(),
            [](const auto& value, std::span<std::uint8_t> slot) { return udp::encode_sys_message(value, slot); },
            [](udp::WireReader& reader) { return udp::decode_sys_message(reader); }, "SysMessage");
    }
}

}  // namespace fuzz
