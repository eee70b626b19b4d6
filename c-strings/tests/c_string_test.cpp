/*
 * Checks the written form of texts, the behaviour of regions that are too small, and the rules for
 * borrowed and owned strings. One table drives the length, the cursor write and the owned copy
 * together, so the three cannot drift apart unnoticed. A second table varies the region size
 * around the four bytes that "abc" needs.
 */
#include "c_strings/c_string.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

std::string as_string(std::span<const std::byte> bytes) {
    // The size is passed explicitly, so NULs stay in the string and take part in comparisons.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Both are std::string, and cases holding a NUL use the `s` suffix; a plain literal would be cut
// at its first NUL.
struct WrittenCase {
    std::string text;
    std::string written;
};

class WrittenForm : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenForm, WriteLengthAndOwnedCopyAgree) {
    const auto& [text, written] = GetParam();
    EXPECT_EQ(c_strings::c_string_len(text), written.size());

    // Three spare bytes leave room for a write that runs too long, which then shows up in the
    // position instead of as a failed write.
    std::vector<std::byte> buffer(written.size() + 3, std::byte{0x7E});
    c_strings::Cursor cursor(buffer);
    ASSERT_TRUE(c_strings::write_as_c_string(text, cursor).has_value());
    EXPECT_EQ(cursor.position(), written.size());
    EXPECT_EQ(as_string(cursor.written()), written);

    const auto owned = c_strings::to_c_string(text);
    EXPECT_EQ(as_string(owned.bytes_with_nul()), written);
}

INSTANTIATE_TEST_SUITE_P(Texts, WrittenForm,
                         ::testing::Values(WrittenCase{"", "\0"s},                       // empty text: one NUL
                                           WrittenCase{"\0"s, "\0"s},                    // only NUL: no second NUL
                                           WrittenCase{"abc", "abc\0"s},                 //
                                           WrittenCase{"abc\0"s, "abc\0"s},              // already ends in NUL
                                           WrittenCase{"a\0b"s, "a.b\0"s},               // interior NUL
                                           WrittenCase{"h\xC3\xA9llo", "h.llo\0"s},      // two-byte character
                                           WrittenCase{"x\xF0\x9F\x98\x80y", "x.y\0"s},  // outside the BMP
                                           WrittenCase{"\xE2\x82\xAC\0"s, ".\0"s},       // three bytes, then final NUL
                                           WrittenCase{"tab\there\nlf", "tab\there\nlf\0"s},  // controls unchanged
                                           WrittenCase{"bad\xFF\x80z", "bad..z\0"s}));  // stray bytes: one dot each

// `written` is what must stand in the region afterwards, even when the write fails.
struct RegionCase {
    std::size_t region;
    bool fits;
    std::string written;
};

class RegionSize : public ::testing::TestWithParam<RegionCase> {};

TEST_P(RegionSize, WritesWhatFitsThenFails) {
    const auto& [size, fits, written] = GetParam();
    std::vector<std::byte> region(size);
    c_strings::Cursor cursor(region);
    const auto result = c_strings::write_as_c_string("abc", cursor);
    EXPECT_EQ(result.has_value(), fits);
    // `error()` may be read only when the result holds no value.
    if (!fits) {
        EXPECT_EQ(result.error().kind(), errors::IoError::Kind::WriteZero);
        EXPECT_EQ(result.error().message(), "failed to write whole buffer");
    }
    EXPECT_EQ(as_string(cursor.written()), written);
    EXPECT_EQ(cursor.position(), written.size());
}

// Size 3 takes all the letters and fails only on the closing NUL, leaving the position at 3; size
// 4 is the exact fit.
INSTANTIATE_TEST_SUITE_P(Regions, RegionSize,
                         ::testing::Values(RegionCase{0, false, ""}, RegionCase{3, false, "abc"},
                                           RegionCase{4, true, "abc\0"s}));

TEST(WriteAsCString, RegionFormWritesFromTheStart) {
    // Exactly three letters and the NUL, so the whole array can be compared.
    std::array<std::byte, 4> region{};
    ASSERT_TRUE(c_strings::write_as_c_string("xyz", region).has_value());
    EXPECT_EQ(as_string(region), "xyz\0"s);
}

TEST(CStr, AcceptsOnlyOneClosingNul) {
    // The span borrows the text. The temporary strings below last until the end of their
    // statement, long enough for each check.
    const auto bytes = [](std::string_view text) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size());
    };
    EXPECT_TRUE(c_strings::CStr::from_bytes_with_nul(bytes("abc\0"s)).has_value());
    EXPECT_TRUE(c_strings::CStr::from_bytes_with_nul(bytes("\0"s)).has_value());
    EXPECT_FALSE(c_strings::CStr::from_bytes_with_nul(bytes("abc")).has_value());
    EXPECT_FALSE(c_strings::CStr::from_bytes_with_nul(bytes("a\0b\0"s)).has_value());
    EXPECT_FALSE(c_strings::CStr::from_bytes_with_nul(bytes("")).has_value());

    // A named string, because `view` is read in later statements and its bytes must still be
    // there.
    const std::string user = "user\0"s;
    const auto view = *c_strings::CStr::from_bytes_with_nul(bytes(user));
    EXPECT_EQ(view.text(), "user");
    // Five bytes with the NUL; `bytes()` leaves it out and gives four.
    EXPECT_EQ(view.size_with_nul(), 5U);
    EXPECT_EQ(view.bytes().size(), 4U);
}

TEST(CString, FromTextKeepsBytesAndRefusesNul) {
    const auto name = c_strings::CString::from_text("j\xC3\xB6rg");
    ASSERT_TRUE(name.has_value());
    // The two-byte character is kept as it is; the walk would have written a dot in its place.
    EXPECT_EQ(as_string(name->bytes_with_nul()), "j\xC3\xB6rg\0"s);
    EXPECT_FALSE(c_strings::CString::from_text("a\0b"s).has_value());
    EXPECT_EQ(c_strings::CString(c_strings::CStr::from_literal("x")).text(), "x");
}

TEST(CString, MovedFromReadsAsEmpty) {
    auto first = c_strings::to_c_string("abc");
    const auto second = std::move(first);
    EXPECT_EQ(second.text(), "abc");
    // Moving a vector leaves the source empty, without even the NUL, so the size is 0.
    // `as_c_str()` then falls back to its static single NUL, hence 1 below.
    EXPECT_EQ(first.size_with_nul(), 0U);  // NOLINT: checking the moved-from state on purpose
    EXPECT_EQ(first.as_c_str().size_with_nul(), 1U);
}

}  // namespace
