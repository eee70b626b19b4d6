/*
 * Pins the binary form of the state values byte by byte, in both directions. Values are written
 * through a WireWriter into a slot of fixed size and compared as hex with literal strings, and the
 * readers are run on bytes made from such strings or written by hand. Further tables feed the
 * readers damaged input and check the exact error text. The last tests cut whole encodings at each
 * length and shrink the slot by one byte, so that running out of data or of room is reported as
 * such. A changed layout shows up here as a changed literal.
 */
#include "kolda/state/wire.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolda/state/texts.hpp"
#include "testkit/bytes.hpp"

namespace kolda::state::wire {
namespace {

using connection::IpAddress;

// The bytes of the default settings, 91 in all: seven duration texts with
// their lengths (3s, 4s, 30s, 1s, 2s, 30s, 30s), the two counts (0, 5) and
// the two truth values.
const std::string default_config_hex =
    "0200000000000000 3373 0200000000000000 3473 0300000000000000 333073 0200000000000000 3173 "
    "0000000000000000 00 0200000000000000 3273 00 0500000000000000 0300000000000000 333073 "
    "0300000000000000 333073";

// The literals group their fields with blanks, which must not count as data: the size check of 91
// bytes below depends on it.
std::vector<std::uint8_t> from_hex(const std::string& digits) { return testkit::bytes_from_hex(digits); }

std::string hex_of(std::span<const std::uint8_t> bytes) {
    return testkit::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 4096);
}
// Passes a literal through the same conversion as the written bytes, so blanks in the expected
// text don't matter when the two are compared.
std::string hex_of(const std::string& digits) { return hex_of(from_hex(digits)); }

// Writes one value into a roomy slot and gives its bytes.
template <typename Encode>
std::string encoded(Encode encode) {
    // The writer fills this slot and doesn't grow it, so a value needing more than 4096 bytes
    // would fail. Only the part written so far is turned into hex.
    std::vector<std::uint8_t> slot(4096);
    WireWriter out(slot);
    auto written = encode(out);
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // here and the caller's comparison still runs. The error text is read only if the check fails.
    EXPECT_TRUE(written) << written.error().message();
    return hex_of(out.written());
}

// The numbers 10, 9, 3 and 2 all differ, so two swapped fields would show up in the bytes.
Node sample_node(std::uint64_t id) {
    return Node{NodeId{id}, LogIndex{10}, LogIndex{9}, LogIndex{3}, NodeId{2}, {}, {}};
}

// One port is set and the other is not, so a single address covers both forms of an optional port:
// 01 followed by the port, and a lone 00.
NodeAddress sample_address(std::uint64_t id, IpAddress ip) {
    return NodeAddress{NodeId{id}, ip, NodeRole::VELK, 5432, std::nullopt, sample_node(id)};
}

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddress::v4({a, b, c, d}); }
IpAddress fd00_1() { return *IpAddress::parse("fd00::1"); }

struct LogCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and consist of
    // letters, digits or underscores.
    std::string name;
    ClusterLog log;
    std::string hex;
    friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

class ClusterLogBytes : public ::testing::TestWithParam<LogCase> {};

TEST_P(ClusterLogBytes, EncodeToTheseBytesAndBack) {
    const LogCase& c = GetParam();
    // The reader below gets the literal bytes and not this output, so an error made alike in
    // writer and reader can't cancel itself out.
    EXPECT_EQ(encoded([&](WireWriter& out) { return encode_cluster_log(c.log, out); }), hex_of(c.hex));
    const auto bytes = from_hex(c.hex);
    WireReader in(bytes);
    auto decoded = decode_cluster_log(in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.log) << debug_text(*decoded);
    // The reader must stop exactly at the end of the value, or whatever follows it in a longer
    // message would be read from the wrong place.
    EXPECT_EQ(in.remaining(), 0u);
}

// Each entry starts with its variant number in four bytes, 0 to 6, and numbers are little-endian.
// Ids take eight bytes, terms four and ports two, so 5432, or 0x1538, is written 3815. The role is
// a four-byte number, 0 for TYRN and 1 for VELK. An address has its own four-byte tag, 0 before 4
// bytes and 1 before 16. Reordering the variants or roles would change the meaning of bytes
// already written.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, ClusterLogBytes,
    ::testing::Values(
        LogCase{"AddNodeV4", ClusterLog::AddNode{NodeId{4}, NodeRole::VELK, v4(192, 0, 2, 4)},
                "00000000 0400000000000000 01000000 00000000 c0000204"},
        LogCase{"AddNodeV6", ClusterLog::AddNode{NodeId{5}, NodeRole::TYRN, fd00_1()},
                "00000000 0500000000000000 00000000 01000000 fd000000000000000000000000000001"},
        LogCase{"VelkReady", ClusterLog::VelkReady{NodeId{2}, 5432, 8080}, "01000000 0200000000000000 3815 901f"},
        LogCase{"VelkDown", ClusterLog::VelkDown{NodeId{9}}, "02000000 0900000000000000"},
        LogCase{"RemoveNode", ClusterLog::RemoveNode{NodeId{4}}, "03000000 0400000000000000"},
        LogCase{"UpdateConfiguration", ClusterLog::UpdateConfiguration{config::Config{}},
                "04000000 " + default_config_hex},
        LogCase{"SetLeader", ClusterLog::SetLeader{NodeId{4}, Term{12}}, "05000000 0400000000000000 0c000000"},
        LogCase{"LeaderReady", ClusterLog::LeaderReady{NodeId{3}}, "06000000 0300000000000000"}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigBytes, TheDefaultsTake91Bytes) {
    const std::string bytes = encoded([](WireWriter& out) { return encode_config(config::Config{}, out); });
    EXPECT_EQ(bytes, hex_of(default_config_hex));
    // Seven lengths take 56 bytes, the texts 17, the two counts 16 and the truth values 2, which
    // makes 91.
    EXPECT_EQ(from_hex(default_config_hex).size(), 91u);
}

TEST(ConfigBytes, DurationsTravelAsTheirTexts) {
    config::Config c;
    // 90 seconds is written as "1m 30s", six characters, so the length in front of it is 6 and all
    // later fields move along.
    c.node_timeout = config::Duration::from_secs(90);
    c.heartbeat_interval = config::Duration::from_millis(500);
    // A zero duration still has a text, "0s"; it is not written as an empty string.
    c.remove_interval = config::Duration{};
    c.quorum_replication = true;
    c.replication_factor = 3;
    const std::string bytes = encoded([&](WireWriter& out) { return encode_config(c, out); });
    EXPECT_EQ(bytes, hex_of("0600000000000000 316d20333073 0200000000000000 3473 0300000000000000 333073 "
                            "0500000000000000 3530306d73 0300000000000000 01 0200000000000000 3273 00 0500000000000000 "
                            "0200000000000000 3073 0300000000000000 333073"));
    const auto raw = from_hex(
        "0600000000000000 316d20333073 0200000000000000 3473 0300000000000000 333073 "
        "0500000000000000 3530306d73 0300000000000000 01 0200000000000000 3273 00 0500000000000000 "
        "0200000000000000 3073 0300000000000000 333073");
    WireReader in(raw);
    auto decoded = decode_config(in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c);
}

TEST(ValueBytes, NodeSetsNodesAddressesAndMaps) {
    EXPECT_EQ(encoded([](WireWriter& out) { return encode_node_set(NodeSet{}, out); }), hex_of("0000000000000000"));
    EXPECT_EQ(encoded([](WireWriter& out) {
                  // Ids go out in ascending order, 3 before 8, so equal sets give equal bytes
                  // however they were built.
                  return encode_node_set(NodeSet{NodeId{8}, NodeId{3}}, out);
              }),
              hex_of("0200000000000000 0300000000000000 0800000000000000"));

    Node node = sample_node(7);
    // Only one of the two sets is filled. The empty one still writes its eight-byte count of zero,
    // which ends the node's bytes.
    node.missing = NodeSet{NodeId{5}};
    const std::string node_hex =
        "0700000000000000 0a00000000000000 0900000000000000 0300000000000000 0200000000000000 "
        "0100000000000000 0500000000000000 0000000000000000";
    EXPECT_EQ(encoded([&](WireWriter& out) { return encode_node(node, out); }), hex_of(node_hex));

    NodeAddress address = sample_address(3, v4(10, 0, 0, 5));
    // The node inside keeps its own id 7 although the address has id 3; both are written as they
    // are.
    address.info = node;
    const std::string address_hex = "0300000000000000 00000000 0a000005 01000000 01 3815 00 " + node_hex;
    EXPECT_EQ(encoded([&](WireWriter& out) { return encode_node_address(address, out); }), hex_of(address_hex));

    // The map writes its leading id, the number of entries, and then each key ahead of its
    // address. The id 3 thus appears three times: as the leading id, as the key and inside the
    // address.
    const ClusterMap map{NodeId{3}, {{NodeId{3}, address}}};
    const std::string map_hex = "0300000000000000 0100000000000000 0300000000000000 " + address_hex;
    EXPECT_EQ(encoded([&](WireWriter& out) { return encode_cluster_map(map, out); }), hex_of(map_hex));
    const auto raw = from_hex(map_hex);
    WireReader in(raw);
    auto decoded = decode_cluster_map(in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, map);
}

TEST(ValueBytes, AppendEntryIsItsPositionThenTheEntry) {
    // A log holds its own index and term and then the previous term. The append entry puts the
    // position before it first, index 11 and term 2, followed by its own term 3 and the payload.
    // Index 12 isn't written; index() derives it as 11 + 1.
    const Log log{LogIndex{12}, Term{3}, Term{2}, ClusterLog::RemoveNode{NodeId{4}}};
    const AppendEntry entry = AppendEntry::of_log(log);
    EXPECT_EQ(entry.index(), LogIndex{12});
    const std::string entry_hex = "0b00000000000000 02000000 03000000 03000000 0400000000000000";
    EXPECT_EQ(encoded([&](WireWriter& out) { return encode_append_entry(entry, out); }), hex_of(entry_hex));
    const auto raw = from_hex(entry_hex);
    WireReader in(raw);
    auto decoded = decode_append_entry(in);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, entry);
}

TEST(ValueBytes, ReadersCollapseRepeatsAndKeepTheLastMapEntry) {
    // The count says 2 but both ids are 4. The reader goes by the count for how much to read, and
    // the set ends up with one member.
    const auto set_bytes = from_hex("0200000000000000 0400000000000000 0400000000000000");
    WireReader set_in(set_bytes);
    auto set = decode_node_set(set_in);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(*set, (NodeSet{NodeId{4}}));

    std::vector<std::uint8_t> slot(4096);
    WireWriter out(slot);
    // Written by hand because a map can't hold the same key twice, so the encoder could not
    // produce these bytes. Both entries have key 6, and the address ending in 7 wins because it
    // comes last.
    ASSERT_TRUE(out.u64(2));
    ASSERT_TRUE(out.u64(6));
    ASSERT_TRUE(encode_node_address(sample_address(6, v4(10, 0, 0, 6)), out));
    ASSERT_TRUE(out.u64(6));
    ASSERT_TRUE(encode_node_address(sample_address(6, v4(10, 0, 0, 7)), out));
    WireReader map_in(out.written());
    auto nodes = decode_node_map(map_in);
    ASSERT_TRUE(nodes) << nodes.error().message();
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(nodes->at(NodeId{6}).ip, v4(10, 0, 0, 7));
}

// One reader run over some bytes: "ok" or the error text.
using Decoder = std::function<std::string(WireReader&)>;

// The readers return different result types. Wrapping each one to give a string lets one table,
// and one comparison, serve them all.
template <typename Decode>
Decoder decoder(Decode decode) {
    return [decode](WireReader& in) {
        auto read = decode(in);
        return read ? std::string("ok") : read.error().message();
    };
}

struct ErrorCase {
    std::string name;
    Decoder decode;
    std::string hex;
    std::string message;
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedBytes : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RefusedBytes, FailWithTheirText) {
    const ErrorCase& c = GetParam();
    const auto bytes = from_hex(c.hex);
    WireReader in(bytes);
    EXPECT_EQ(c.decode(in), c.message);
}

// The one text for running out of data, whether a value is cut short or a count claims more than
// is there.
const std::string fill = "io error: failed to fill whole buffer";

// The default settings with one field's bytes replaced.
std::string config_with(std::size_t offset, const std::string& replacement_hex, std::size_t replaced) {
    // The offset counts bytes, not hex digits. Offset 0 with 10 bytes covers node_timeout, its
    // eight-byte length and the two characters of "3s". Offset 49 is the first truth value: the
    // four durations before it take 10 + 10 + 11 + 10 bytes and the first count 8.
    auto bytes = from_hex(default_config_hex);
    const auto replacement = from_hex(replacement_hex);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + replaced));
    // The position is worked out anew because erasing invalidated the earlier iterators. The
    // replacement may differ in length: the surrogate row puts 12 bytes in place of 10.
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(offset), replacement.begin(), replacement.end());
    return hex_of(bytes);
}

// Variant, role and address tags share one error text, while the one-byte port tag and truth
// values each have their own. PortTag2 ends right after its tag, so the tag must be refused before
// a port is read. In the text rows, e2 opens a longer sequence that the text's end cuts off, hence
// "incomplete", whereas ff and the surrogate eda080 are invalid; the index counts from the start
// of the text. "3x" is valid text but not a duration. The count 0000000000000010 is little-endian
// for 2 to the power of 60.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBytes,
    ::testing::Values(
        ErrorCase{"ClusterLogIndex7", decoder(decode_cluster_log), "07000000",
                  "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        ErrorCase{"AddNodeIpTag2", decoder(decode_cluster_log), "00000000 0400000000000000 01000000 02000000 c0000204",
                  "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        ErrorCase{"AddNodeRole2", decoder(decode_cluster_log), "00000000 0400000000000000 02000000 00000000 c0000204",
                  "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        ErrorCase{"PortTag2", decoder(decode_node_address), "0300000000000000 00000000 0a000005 01000000 02",
                  "tag for enum is not valid, found 2"},
        ErrorCase{"TruthByte2", decoder(decode_config), config_with(49, "02", 1),
                  "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        ErrorCase{"InvalidUtf8", decoder(decode_config), config_with(0, "0200000000000000 ff73", 10),
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        ErrorCase{"TruncatedUtf8", decoder(decode_config), config_with(0, "0200000000000000 33e2", 10),
                  "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
        ErrorCase{"Surrogate", decoder(decode_config), config_with(0, "0400000000000000 33eda080", 10),
                  "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        ErrorCase{"UnparsableDuration", decoder(decode_config), config_with(0, "0200000000000000 3378", 10),
                  "invalid value: string \"3x\", expected a duration"},
        ErrorCase{"TextLength2To60", decoder(decode_config), "0000000000000010 3373", fill},
        ErrorCase{"SetCount2To60", decoder(decode_node_set), "0000000000000010 0400000000000000", fill},
        ErrorCase{"NodeStopsInsideMdb", decoder(decode_node),
                  "0700000000000000 0a00000000000000 0a00000000000000 0300000000000000 0200000000000000 "
                  "0000000000000000 0100000000000000",
                  fill},
        ErrorCase{"Empty", decoder(decode_ip_address), "", fill}),
    [](const auto& info) { return info.param.name; });

// A false count is refused before anything is read or kept for it: the
// reader stops right behind the count, not at the end of the data.
TEST(RefusedBytes, AFalseCountFailsAtOnce) {
    std::vector<std::uint8_t> slot(4096);
    WireWriter out(slot);
    ASSERT_TRUE(out.u64(1));                       // leader
    ASSERT_TRUE(out.u64(std::uint64_t{1} << 40));  // entries
    // Two complete entries follow the count, so a reader that began on them before failing would
    // end up beyond position 16.
    for (std::uint64_t id : {1, 2}) {
        ASSERT_TRUE(out.u64(id));
        ASSERT_TRUE(encode_node_address(sample_address(id, v4(10, 0, 0, static_cast<std::uint8_t>(id))), out));
    }
    WireReader in(out.written());
    auto map = decode_cluster_map(in);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message(), fill);
    // The leader and the count take eight bytes each, and nothing after them may have been
    // consumed.
    EXPECT_EQ(in.position(), 16u);

    const auto text = from_hex("0000000000000010 3373");
    WireReader text_in(text);
    auto duration = text_in.duration();
    ASSERT_FALSE(duration);
    EXPECT_EQ(duration.error().message(), fill);
    // The same rule holds for a text: only its length has been read, although two characters
    // follow.
    EXPECT_EQ(text_in.position(), 8u);
}

// Every encoding of these values, cut short anywhere, fails as the end of
// data; each, written into a slot one byte too small, fails as a full slot.
struct Whole {
    std::string name;
    // The writer is passed in, so the same encoding can be run into slots of different sizes.
    std::function<WireResult<void>(WireWriter&)> encode;
    Decoder decode;
};

std::vector<Whole> wholes() {
    // The lambdas capture this by value, since they are called after this function has returned.
    const NodeAddress address = sample_address(3, fd00_1());
    return {
        Whole{"AddNodeV6",
              [](WireWriter& out) {
                  return encode_cluster_log(ClusterLog::AddNode{NodeId{5}, NodeRole::TYRN, fd00_1()}, out);
              },
              decoder(decode_cluster_log)},
        Whole{"UpdateConfiguration",
              [](WireWriter& out) { return encode_cluster_log(ClusterLog::UpdateConfiguration{}, out); },
              decoder(decode_cluster_log)},
        Whole{"NodeAddress", [address](WireWriter& out) { return encode_node_address(address, out); },
              decoder(decode_node_address)},
        Whole{"ClusterMap",
              [address](WireWriter& out) {
                  return encode_cluster_map(ClusterMap{NodeId{3}, {{NodeId{3}, address}}}, out);
              },
              decoder(decode_cluster_map)},
    };
}

TEST(CutBytes, FailAtTheEndOfDataWhereverTheyAreCut) {
    for (const Whole& whole : wholes()) {
        std::vector<std::uint8_t> slot(4096);
        WireWriter out(slot);
        ASSERT_TRUE(whole.encode(out)) << whole.name;
        // This is a view into the slot, so the slot has to outlive the loop below.
        const auto bytes = out.written();
        // Starts at 0, the empty input, and stops one byte short of the whole. Each cut must give
        // the end-of-data text and not some complaint about a tag or a duration, so a reader has
        // to notice a short field before it judges its content.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            WireReader in(bytes.first(cut));
            EXPECT_EQ(whole.decode(in), fill) << whole.name << " cut at " << cut;
        }
        // The uncut bytes must succeed, or the loop above would also pass for a reader that fails
        // on everything.
        WireReader in(bytes);
        EXPECT_EQ(whole.decode(in), "ok") << whole.name;
    }
}

TEST(CutBytes, ASlotOneByteTooSmallIsFull) {
    for (const Whole& whole : wholes()) {
        std::vector<std::uint8_t> roomy(4096);
        WireWriter measure(roomy);
        ASSERT_TRUE(whole.encode(measure));
        // The size is measured and not written down as a number, so this test keeps working when a
        // layout changes.
        const std::size_t size = measure.position();
        std::vector<std::uint8_t> exact(size);
        // A slot of exactly the right size must do, which rules out a writer that asks for spare
        // room.
        WireWriter fits(exact);
        EXPECT_TRUE(whole.encode(fits)) << whole.name;
        // Each of these values takes more than one byte, so the subtraction can't wrap below zero.
        std::vector<std::uint8_t> small(size - 1);
        WireWriter full(small);
        auto written = whole.encode(full);
        ASSERT_FALSE(written) << whole.name;
        EXPECT_EQ(written.error().message(), "io error: failed to write whole buffer") << whole.name;
    }
}

}  // namespace
}  // namespace kolda::state::wire
