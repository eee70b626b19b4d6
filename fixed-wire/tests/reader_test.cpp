/*
 * Feeds hand-written hex to a Reader and checks both the values and where the reader stands
 * afterwards. Several tests make successive reads on one reader, so each read also depends on the
 * previous one having consumed exactly its own bytes. Refusals are checked by their fault kind,
 * and for a variant index also by the numbers the fault carries.
 */
#include "fixed_wire/reader.hpp"

#include <gtest/gtest.h>

#include "testkit/bytes.hpp"

namespace fixed_wire {
namespace {

using testkit::bytes_from_hex;

TEST(FixedWireReader, ReadsLittleEndianIntegersAtFullWidth) {
    const auto bytes = bytes_from_hex("01 0201 04030201 0807060504030201");
    Reader in(bytes);
    EXPECT_EQ(in.u8().value(), 0x01);
    EXPECT_EQ(in.u16().value(), 0x0102);
    EXPECT_EQ(in.u32().value(), 0x01020304u);
    EXPECT_EQ(in.u64().value(), 0x0102030405060708u);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(in.position(), bytes.size());
}

TEST(FixedWireReader, AnIntegerCutShortIsTheEndAndConsumesNothing) {
    const auto bytes = bytes_from_hex("010203");
    Reader in(bytes);
    auto value = in.u32();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, Fault::Kind::UnexpectedEnd);
    // A failed read leaves all three bytes in place, so a shorter read could still take them.
    EXPECT_EQ(in.remaining(), 3u);
}

TEST(FixedWireReader, VariantIndexAtOrAboveTheCountIsRefusedWithBoth) {
    const auto bytes = bytes_from_hex("02000000 03000000");
    Reader in(bytes);
    // With a count of 3, index 2 is the highest accepted; the second index, 3, equals the count
    // and is refused.
    EXPECT_EQ(in.variant_index(3).value(), 2u);
    auto refused = in.variant_index(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Fault::Kind::InvalidVariant);
    EXPECT_EQ(refused.error().index, 3u);
    EXPECT_EQ(refused.error().count, 3u);
}

TEST(FixedWireReader, CountBeyondWhatTheRestCanHoldIsTheEnd) {
    struct Case {
        const char* hex;
        std::size_t min_element_size;
        bool accepted;
    };
    // The pairs sit on either side of the limit: 4 bytes left hold two elements of 2, while 3
    // bytes hold only one. The last case has nothing left, yet passes because a minimum size of 0
    // turns the check off.
    const Case cases[] = {
        {"0200000000000000 0000", 1, true},     {"0300000000000000 0000", 1, false},
        {"0200000000000000 00000000", 2, true}, {"0200000000000000 000000", 2, false},
        {"ffffffffffffffff", 0, true},
    };
    for (const Case& c : cases) {
        const auto bytes = bytes_from_hex(c.hex);
        Reader in(bytes);
        auto count = in.count(c.min_element_size);
        EXPECT_EQ(count.has_value(), c.accepted) << c.hex;
        if (!count) {
            EXPECT_EQ(count.error().kind, Fault::Kind::UnexpectedEnd) << c.hex;
        }
    }
}

TEST(FixedWireReader, TextIsALengthThenUtf8) {
    const auto bytes = bytes_from_hex("0200000000000000 6869 0100000000000000 ff 0500000000000000 6869");
    Reader in(bytes);
    EXPECT_EQ(in.text().value(), "hi");
    auto invalid = in.text();
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, Fault::Kind::InvalidUtf8);
    EXPECT_EQ(invalid.error().text, "\xff");
    // The refused text was consumed with its ff byte, so this read starts at the third length, 5,
    // with only 2 bytes left.
    auto cut = in.text();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, Fault::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace fixed_wire
