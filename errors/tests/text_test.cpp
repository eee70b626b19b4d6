/*
 * Runs one table of byte strings through lossy_utf8(), quoted() and first_invalid_utf8(), so each
 * row states how the three treat the same input. The rows cover plain and multi-byte text, escapes
 * and several kinds of malformed UTF-8. A separate test looks at the length utf8_sequence()
 * reports, which decides how many bytes one U+FFFD replaces.
 */
#include "errors/text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// `name` becomes the test's suffix, so it must be unique and alphanumeric; the fields after
// `bytes` are expected results.
struct TextCase {
    std::string name;
    std::string bytes;
    std::string lossy;
    std::string quoted;
    // A byte offset, not a character count; nullopt for well-formed input.
    std::optional<std::size_t> first_invalid;
};

class Text : public testing::TestWithParam<TextCase> {};

TEST_P(Text, ShowsTheBytes) {
    const TextCase& c = GetParam();
    EXPECT_EQ(errors::lossy_utf8(c.bytes), c.lossy);
    EXPECT_EQ(errors::quoted(c.bytes), c.quoted);
    EXPECT_EQ(errors::first_invalid_utf8(c.bytes), c.first_invalid);
}

// A truncated sequence such as E2 82 becomes one replacement, whereas ED A0 80 becomes three: A0
// is refused right after ED, and neither A0 nor 80 can start a sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, Text,
    testing::Values(TextCase{"Empty", "", "", "\"\"", std::nullopt},
                    TextCase{"Ascii", "abc", "abc", "\"abc\"", std::nullopt},
                    TextCase{"MultiByteKept", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80",
                             "\"\xC3\xA9\xF0\x9F\x98\x80\"", std::nullopt},
                    TextCase{"Escapes", "a\"b\\c\n\r\t"s + '\0', "a\"b\\c\n\r\t"s + '\0', "\"a\\\"b\\\\c\\n\\r\\t\\0\"",
                             std::nullopt},
                    TextCase{"OtherControls", "\x01\x1F\x7F", "\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\"", std::nullopt},
                    // Quoting is of the bytes as given: no replacement there.
                    TextCase{"LoneInvalidByte",
                             "a\xFF"
                             "b",
                             "a\xEF\xBF\xBD"
                             "b",
                             "\"a\xFF"
                             "b\"",
                             1},
                    TextCase{"CutShortIsOneReplacement", "\xE2\x82", "\xEF\xBF\xBD", "\"\xE2\x82\"", 0},
                    TextCase{"CutShortThenAscii", "x\xF0\x9F\x98y", "x\xEF\xBF\xBDy", "\"x\xF0\x9F\x98y\"", 1},
                    TextCase{"OverlongIsEachByte", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\xC0\x80\"", 0},
                    TextCase{"SurrogateIsEachByte", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                             "\"\xED\xA0\x80\"", 0},
                    TextCase{"AboveMaximum", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                             "\"\xF4\x90\x80\x80\"", 0}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(Utf8Sequence, ReportsTheLengthOneReplacementTakes) {
    EXPECT_EQ(errors::utf8_sequence("\xE2\x82\xAC").length, 3u);
    EXPECT_TRUE(errors::utf8_sequence("\xE2\x82\xAC").valid);
    // The literal is split because a hex escape takes in every following hex digit, and 'a' is
    // one.
    EXPECT_EQ(errors::utf8_sequence("\xE2\x82"
                                    "a")
                  .length,
              2u);
    EXPECT_FALSE(errors::utf8_sequence("\xE2\x82"
                                       "a")
                     .valid);
    // A stray continuation byte still has length 1, so callers advance.
    EXPECT_EQ(errors::utf8_sequence("\x80").length, 1u);
    EXPECT_FALSE(errors::utf8_sequence("\x80").valid);
}

}  // namespace
