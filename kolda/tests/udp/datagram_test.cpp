/*
 * Pins the byte layout of the UDP datagrams and the texts of decoding errors. An RPC datagram is a
 * node header followed directly by a message, and both are read in turn from one `WireReader`,
 * which moves on past what it has decoded; a sys message is encoded without a header. Expected
 * bytes are written as hex and checked in both directions. Further tests cover bad indexes and
 * booleans, data cut at each position, trailing bytes and slots one byte too small.
 */
#include "kolda/udp/datagram.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolda/state/texts.hpp"
#include "testkit/bytes.hpp"

namespace kolda::udp {
namespace {

using state::AppendEntry;
using state::ClusterLog;
using state::LogIndex;
using state::Node;
using state::NodeId;
using state::Rpc;
using state::SysMessage;
using state::Term;

// Both overloads end in the same spaced text, so a failed comparison shows readable bytes. The
// limit of 4096 matches the largest slot used here.
std::string hex_of(std::span<const std::uint8_t> bytes) {
    return testkit::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 4096);
}
// Turns hand-written digits into bytes and back, which removes their grouping. Expected values can
// therefore be spaced by field.
std::string hex_of(const std::string& digits) { return hex_of(testkit::bytes_from_hex(digits)); }

// The sender of the worked heartbeat: node 7, ci = ai = 10, mi 3, leader 2.
const Node node_7{NodeId{7}, LogIndex{10}, LogIndex{10}, LogIndex{3}, NodeId{2}, {}, {}};

// A whole RPC datagram: header, then the message.
std::vector<std::uint8_t> datagram(const Node& header, const Rpc& rpc) {
    // The slot is larger than needed and cut at the end to the two lengths the encoders returned.
    std::vector<std::uint8_t> slot(4096);
    auto header_size = encode_node_header(header, slot);
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_TRUE(header_size);
    auto rpc_size = encode_rpc(rpc, std::span(slot).subspan(*header_size));
    EXPECT_TRUE(rpc_size);
    slot.resize(*header_size + *rpc_size);
    return slot;
}

TEST(Datagram, TheWorkedHeartbeatIs64Bytes) {
    // Numbers are little-endian, so 10 is written 0a 00 and so on. The header takes 7 * 8 = 56
    // bytes, the last two fields being the lengths of the empty sets. The message adds a 4-byte
    // variant index, 2, and the 4-byte term, 5, which makes 64.
    const auto bytes = datagram(node_7, Rpc::Heartbeat{Term{5}});
    EXPECT_EQ(hex_of(bytes), hex_of("0700000000000000 0a00000000000000 0a00000000000000 0300000000000000 "
                                    "0200000000000000 0000000000000000 0000000000000000 02000000 05000000"));
    WireReader in(bytes);
    auto header = decode_node(in);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(*header, node_7);
    auto rpc = decode_rpc(in);
    ASSERT_TRUE(rpc) << rpc.error().message();
    EXPECT_EQ(*rpc, Rpc(Rpc::Heartbeat{Term{5}}));
    // Both decoders together must consume exactly what the encoders wrote.
    EXPECT_EQ(in.remaining(), 0u);
}

struct RpcCase {
    std::string name;
    Rpc rpc;
    std::string hex;
    // GoogleTest finds this by its name and prints the case's name on failure, not the raw bytes
    // of the struct.
    friend void PrintTo(const RpcCase& c, std::ostream* os) { *os << c.name; }
};

class RpcBytes : public ::testing::TestWithParam<RpcCase> {};

TEST_P(RpcBytes, EncodeToTheseBytesAndBack) {
    const RpcCase& c = GetParam();
    std::vector<std::uint8_t> slot(4096);
    auto size = encode_rpc(c.rpc, slot);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(hex_of(std::span(slot).first(*size)), hex_of(c.hex));
    // Decodes the written-out hex and not the encoder's output, so a mistake made alike in the
    // encoder and the decoder cannot cancel out.
    const auto bytes = testkit::bytes_from_hex(c.hex);
    WireReader in(bytes);
    auto decoded = decode_rpc(in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.rpc) << state::rpc_text(*decoded);
    EXPECT_EQ(in.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryVariant, RpcBytes,
    ::testing::Values(RpcCase{"AppendEntry",
                              Rpc::AppendEntry{Term{3}, AppendEntry{LogIndex{11}, Term{2}, Term{3},
                                                                    ClusterLog::LeaderReady{NodeId{1}}}},
                              "00000000 03000000 0b00000000000000 02000000 03000000 06000000 0100000000000000"},
                      RpcCase{"AppendEntryReply", Rpc::AppendEntryReply{Term{3}, true, LogIndex{12}},
                              "01000000 03000000 01 0c00000000000000"},
                      RpcCase{"Heartbeat", Rpc::Heartbeat{Term{5}}, "02000000 05000000"},
                      RpcCase{"PreVote", Rpc::PreVote{Term{6}}, "03000000 06000000"},
                      RpcCase{"PreVoteReply", Rpc::PreVoteReply{Term{6}, false}, "04000000 06000000 00"},
                      RpcCase{"LeaderVote", Rpc::LeaderVote{Term{6}, NodeId{4}}, "05000000 06000000 0400000000000000"}),
    [](const auto& info) { return info.param.name; });

TEST(SysMessages, HelloIsFourZeroBytesAndTheMapFollowsItsIndex) {
    std::vector<std::uint8_t> slot(4096);
    auto size = encode_sys_message(SysMessage::Hello{}, slot);
    ASSERT_TRUE(size);
    EXPECT_EQ(hex_of(std::span(slot).first(*size)), "00 00 00 00");
    // The reader works on a view of the bytes, so they are kept in a named vector that outlives
    // it.
    const std::vector<std::uint8_t> hello{0, 0, 0, 0};
    WireReader hello_in(hello);
    EXPECT_EQ(decode_sys_message(hello_in), SysMessage(SysMessage::Hello{}));

    // The entry's own node has empty sets, which fixes its size at 56 bytes in the sum below.
    state::NodeAddress address{NodeId{2}, connection::IpAddress::v4({10, 0, 0, 2}),      state::NodeRole::VELK, 5432,
                               8080,      Node{NodeId{2}, {}, {}, {}, NodeId{2}, {}, {}}};
    const SysMessage map = SysMessage::ClusterMap{state::ClusterMap{NodeId{2}, {{NodeId{2}, address}}}};
    size = encode_sys_message(map, slot);
    ASSERT_TRUE(size);
    // 110 bytes in all: the 4-byte index, three 8-byte values, and one address entry of 82 bytes
    // that ends with the 56-byte node. A second entry would add to the sum.
    EXPECT_EQ(*size, 4u + 8 + 8 + 8 + (8 + 8 + 4 + 3 + 3 + 56));
    // The variant index 1 comes first, then the map's node id 2 in 8 bytes.
    EXPECT_EQ(hex_of(std::span(slot).first(12)), "01 00 00 00 02 00 00 00 00 00 00 00");
    WireReader map_in(std::span<const std::uint8_t>(slot).first(*size));
    EXPECT_EQ(decode_sys_message(map_in), map);
}

struct RefusalCase {
    std::string name;
    std::string hex;
    std::string message;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

// The rows put a wrong value at each kind of checked place: the message index, a boolean byte, and
// the index of the log entry inside an AppendEntry. The last row stops right after the message
// index.
class RefusedRpc : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedRpc, FailsWithItsText) {
    const auto bytes = testkit::bytes_from_hex(GetParam().hex);
    WireReader in(bytes);
    auto rpc = decode_rpc(in);
    ASSERT_FALSE(rpc);
    // The text names the value found and the range allowed. The first bad index is one past the
    // last variant, so 6 fails where 0 to 5 are valid.
    EXPECT_EQ(rpc.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedRpc,
                         ::testing::Values(RefusalCase{"Index6", "06000000 01000000",
                                                       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
                                           RefusalCase{"SuccessByte2", "01000000 03000000 02 0c00000000000000",
                                                       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
                                           RefusalCase{"GrantedByte255", "04000000 03000000 ff",
                                                       "invalid u8 while decoding bool, expected 0 or 1, found 255"},
                                           RefusalCase{"EntryIndex7",
                                                       "00000000 03000000 0b00000000000000 02000000 03000000 07000000",
                                                       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
                                           RefusalCase{"NoTerm", "02000000", "io error: failed to fill whole buffer"}),
                         [](const auto& info) { return info.param.name; });

TEST(SysMessages, AnIndexOutsideTheTwoVariantsFails) {
    // Hello is 0 and the cluster map is 1, which makes 2 the smallest index to refuse.
    const std::vector<std::uint8_t> bytes{2, 0, 0, 0};
    WireReader in(bytes);
    auto message = decode_sys_message(in);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// Cut anywhere inside the header or the message, a datagram fails at the end
// of data; bytes behind a complete message are left alone.
TEST(Datagram, CutAnywhereFailsAndTrailingBytesDoNot) {
    Node sender = node_7;
    // Sets with members make the cuts fall inside set elements too, and not just inside fixed-size
    // fields.
    sender.missing = state::NodeSet{NodeId{4}, NodeId{5}};
    sender.missing_velk = state::NodeSet{NodeId{1}};
    // Chosen for their different shapes: a nested log entry that carries a whole configuration, a
    // boolean between numbers, and plain numbers.
    const std::vector<Rpc> messages{
        Rpc::AppendEntry{Term{3}, AppendEntry{LogIndex{11}, Term{2}, Term{3},
                                              ClusterLog::UpdateConfiguration{state::config::Config{}}}},
        Rpc::AppendEntryReply{Term{3}, true, LogIndex{12}},
        Rpc::LeaderVote{Term{6}, NodeId{4}},
    };
    for (const Rpc& message : messages) {
        auto bytes = datagram(sender, message);
        // Runs from an empty datagram to one that lacks its last byte. The full length is left out
        // because it must decode.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            WireReader in(std::span<const std::uint8_t>(bytes).first(cut));
            auto header = decode_node(in);
            std::string failure = header ? "" : header.error().message();
            // A cut inside the header fails here already. From the end of the header onwards the
            // header decodes and the message has to fail instead. If both succeeded, `failure`
            // would be empty and the check below would report the cut.
            if (header) {
                auto rpc = decode_rpc(in);
                failure = rpc ? "" : rpc.error().message();
            }
            EXPECT_EQ(failure, "io error: failed to fill whole buffer") << state::rpc_text(message) << " cut " << cut;
        }
        // Three bytes that belong to nothing. Both decoders must succeed and leave these unread,
        // which the remaining count of 3 confirms.
        bytes.insert(bytes.end(), {0xff, 0xff, 0xff});
        WireReader in(bytes);
        ASSERT_TRUE(decode_node(in));
        EXPECT_EQ(decode_rpc(in), message);
        EXPECT_EQ(in.remaining(), 3u);
    }
}

TEST(Datagram, ASlotTooSmallIsFull) {
    // Each slot is one byte short: 55 for the 56-byte header, 16 for a reply of 4 + 4 + 1 + 8 =
    // 17, and 3 for the 4-byte Hello. The encoders must report this and not write past the end.
    std::vector<std::uint8_t> header_slot(55);
    auto header = encode_node_header(node_7, header_slot);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "io error: failed to write whole buffer");
    std::vector<std::uint8_t> rpc_slot(16);
    auto reply = encode_rpc(Rpc::AppendEntryReply{Term{3}, true, LogIndex{12}}, rpc_slot);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "io error: failed to write whole buffer");
    std::vector<std::uint8_t> sys_slot(3);
    EXPECT_FALSE(encode_sys_message(SysMessage::Hello{}, sys_slot));
}

}  // namespace
}  // namespace kolda::udp
