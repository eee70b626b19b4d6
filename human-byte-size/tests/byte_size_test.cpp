/*
 * Checks the byte-size parser against a table of texts, each paired with either its number of
 * bytes or the kind of its failure. Separate tests then look at what the table leaves out: the
 * messages, the failure position, the matched texts and the wrapper for configuration values.
 */
#include "human_byte_size/byte_size.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

namespace {

using human_byte_size::ByteSizeError;
using Kind = ByteSizeError::Kind;

// The alternative held in `expected` decides whether the text has to parse or fail. `text` is only
// a view, so its characters must outlive the case.
struct Case {
    std::string_view text;
    std::variant<std::uint64_t, Kind> expected;
};

// GoogleTest calls this to print a parameter; the cut keeps the texts of over 400 characters
// readable.
void PrintTo(const Case& c, std::ostream* out) {
    constexpr std::size_t shown = 24;
    *out << '"' << c.text.substr(0, shown) << (c.text.size() > shown ? "..." : "") << '"';
}

// Numbers outside the range of a double: too large, or too small to tell from 0.
const std::string beyond_any_double = "1" + std::string(400, '0');
// About 1e-401, which `from_chars` reports as out of range; with only zeros before the point it is
// taken as 0 instead of too large.
const std::string below_any_double = "0." + std::string(400, '0') + "1 GB";

class ParseByteSize : public testing::TestWithParam<Case> {};

TEST_P(ParseByteSize, GivesBytesOrTheKindOfFailure) {
    const Case& c = GetParam();
    const auto result = human_byte_size::parse_byte_size(c.text);
    if (const auto* bytes = std::get_if<std::uint64_t>(&c.expected)) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, *bytes);
    } else {
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error().kind(), std::get<Kind>(c.expected));
    }
}

// Fractions of a byte are cut off: 3.1 GB is 3328599654.4 bytes and gives 3328599654. 17179869184
// GB is exactly 2^64, which saturates to the largest value and passes because the check allows a
// difference of one byte; one GB more is too large. "64 TB" fails as `Initial` because the grammar
// stops before a unit it does not list.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseByteSize,
    testing::Values(Case{"65 KB", 66'560u}, Case{"64KB", 65'536u}, Case{"200 MB", 209'715'200u},
                    Case{"3.1 GB", 3'328'599'654u}, Case{"0.5 KB", 512u}, Case{"1.1 B", 1u}, Case{"0.0001 KB", 0u},
                    Case{"5.KB", 5'120u}, Case{"1048576", 1'048'576u}, Case{"1 GB", 1'073'741'824u}, Case{"0", 0u},
                    Case{"64 kb", Kind::Initial}, Case{"64\tKB", Kind::Initial}, Case{"\t64 KB", 65'536u},
                    Case{"\u00A0\u3000\n 64 KB", 65'536u}, Case{"64 KB\t", Kind::Initial}, Case{"64 KB   ", 65'536u},
                    Case{"  64  ", 64u}, Case{"1 000 KB", Kind::Amount},
                    // The spaces after a point are part of the number's match.
                    Case{"5. KB", Kind::Amount}, Case{"5 . 5", Kind::Amount}, Case{".5 KB", Kind::Initial},
                    Case{"-1", Kind::Initial}, Case{"", Kind::Initial}, Case{"   ", Kind::Initial},
                    Case{"1.5.2", Kind::Initial}, Case{"64 KBB", Kind::Initial}, Case{"64 TB", Kind::Initial},
                    Case{"1e3", Kind::Initial}, Case{"17179869184 GB", UINT64_MAX},
                    Case{"17179869185 GB", Kind::TooLarge}, Case{"99999999999999999999", Kind::TooLarge},
                    Case{"18446744073709551615", UINT64_MAX}, Case{beyond_any_double, Kind::TooLarge},
                    Case{below_any_double, 0u}));

TEST(ParseByteSize, FailuresShowTheirSentenceAndCarryTheMatchedTexts) {
    const auto initial = human_byte_size::parse_byte_size("  64 kb");
    ASSERT_FALSE(initial.has_value());
    EXPECT_EQ(initial.error().message(), "Initial parsing error.");
    // Two leading blanks are trimmed, and matching stops at offset 3 of "64 kb", so the offset in
    // the given text is 5.
    EXPECT_EQ(initial.error().position(), 5u);

    const auto amount = human_byte_size::parse_byte_size("1 000 KB");
    ASSERT_FALSE(amount.has_value());
    EXPECT_EQ(amount.error().message(), "Amount parsing error.");
    // The grammar lets blanks stand between digits, but the conversion stops at the first one, so
    // the whole matched number is reported.
    EXPECT_EQ(amount.error().number(), "1 000");

    const auto too_large = human_byte_size::parse_byte_size("17179869185 GB");
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().message(), "Result is too large.");
    EXPECT_EQ(too_large.error().number(), "17179869185");
    EXPECT_EQ(too_large.error().unit(), "GB");

    // Made directly, since the grammar matches only units that have a multiplier.
    EXPECT_EQ(ByteSizeError::unknown_unit("TB").message(), "Unknown unit.");
}

TEST(ReadByteAmount, NamesTheTextAsWrittenAndTheReason) {
    const auto result = human_byte_size::read_byte_amount("64 kb");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Can't parse \"64 kb\" as bytes amount: Initial parsing error.");
    EXPECT_EQ(result.error().reason().kind(), Kind::Initial);
    EXPECT_EQ(result.error().source(), nullptr);

    EXPECT_EQ(human_byte_size::read_byte_amount("65 KB"), 66'560u);
}

}  // namespace
