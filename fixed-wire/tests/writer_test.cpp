/*
 * Writes values through a Writer into a growing buffer or a fixed slot and compares the bytes with
 * a hand-written encoding, so that a mistake shared by Writer and Reader would still show. One
 * last test reads the output back through a Reader. Both destinations are given the same sample
 * values, in the same order as the expected bytes.
 */
#include "fixed_wire/writer.hpp"

#include <gtest/gtest.h>

#include "fixed_wire/reader.hpp"
#include "testkit/bytes.hpp"

namespace fixed_wire {
namespace {

using testkit::bytes_from_hex;

void write_sample(Writer& out) {
    ASSERT_TRUE(out.u8(0x01));
    ASSERT_TRUE(out.u16(0x0102));
    ASSERT_TRUE(out.u32(0x01020304));
    ASSERT_TRUE(out.u64(0x0102030405060708));
    ASSERT_TRUE(out.text("hi"));
}

const auto sample = bytes_from_hex("01 0201 04030201 0807060504030201 0200000000000000 6869");

TEST(FixedWireWriter, AGrowingBufferTakesEveryValue) {
    // The byte already present shows that writing appends, and that position() leaves out what the
    // buffer held before.
    std::vector<std::uint8_t> buffer{0xaa};
    Writer out(buffer);
    write_sample(out);
    std::vector<std::uint8_t> expected{0xaa};
    expected.insert(expected.end(), sample.begin(), sample.end());
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(out.position(), sample.size());
}

TEST(FixedWireWriter, ASlotOfExactlyTheSizeTakesEveryValue) {
    std::vector<std::uint8_t> slot(sample.size());
    // The explicit span selects the slot constructor; passing the vector itself would select the
    // growing buffer.
    Writer out{std::span<std::uint8_t>(slot)};
    write_sample(out);
    EXPECT_EQ(std::vector<std::uint8_t>(out.written().begin(), out.written().end()), sample);
}

TEST(FixedWireWriter, AValueThatDoesNotFitTheSlotIsSlotFull) {
    std::vector<std::uint8_t> slot(3);
    Writer out{std::span<std::uint8_t>(slot)};
    ASSERT_TRUE(out.u16(7));
    auto full = out.u16(8);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, Fault::Kind::SlotFull);
    // One byte was free and the u16 needs two; the refused value does not move the position.
    EXPECT_EQ(out.position(), 2u);
}

TEST(FixedWireWriter, WhatIsWrittenReadsBack) {
    std::vector<std::uint8_t> buffer;
    Writer out(buffer);
    ASSERT_TRUE(out.u32(2));
    // The accented letter takes two bytes in UTF-8, so the length written is 3, not 2.
    ASSERT_TRUE(out.text("p\xc3\xa9"));
    Reader in(buffer);
    EXPECT_EQ(in.variant_index(3).value(), 2u);
    EXPECT_EQ(in.text().value(), "p\xc3\xa9");
}

}  // namespace
}  // namespace fixed_wire
