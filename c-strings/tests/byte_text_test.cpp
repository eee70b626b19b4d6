/*
 * Checks the readable forms of bytes against tables of inputs and exact outputs, with the edges of
 * each escape rule among them.
 */
#include "c_strings/byte_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
    // The literals around "b" are split because a hex escape takes in every hex digit that
    // follows, and b is one. E2 82 is a valid beginning and is replaced as a whole, while C0 can
    // begin nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short: one replacement
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(c_strings::lossy_utf8(std::string_view(in)), out) << in;
    }
}

TEST(EscapeAscii, QuotesAndEscapes) {
    EXPECT_EQ(c_strings::quoted_escaped(std::string_view("server_version")), "\"server_version\"");
    // The expected text is a raw literal, so its backslashes are real output characters.
    EXPECT_EQ(c_strings::quoted_escaped("a\tb\r\n\\'\"\x01\xFF"s), R"("a\tb\r\n\\\'\"\x01\xff")");
}

TEST(CharLiteral, EscapesLikeACharacterLiteral) {
    // A double quote stays plain here, unlike in the quoted form.
    const std::pair<std::uint8_t, std::string> cases[] = {
        {'A', "'A'"},          {'Z', "'Z'"},          {'\'', R"('\'')"},    {'\\', R"('\\')"},    {'"', "'\"'"},
        {0, R"('\0')"},        {'\t', R"('\t')"},     {'\n', R"('\n')"},    {0x01, R"('\u{1}')"}, {0x7F, R"('\u{7f}')"},
        {0xA0, R"('\u{a0}')"}, {0xAD, R"('\u{ad}')"}, {0xE9, "'\xC3\xA9'"},
    };
    for (const auto& [byte, text] : cases) {
        // Cast to int so that a failure prints the code, not a raw character.
        EXPECT_EQ(c_strings::char_literal(byte), text) << int(byte);
    }
    EXPECT_EQ(c_strings::latin1_char('Q'), "Q");
    EXPECT_EQ(c_strings::latin1_char(0xFF), "\xC3\xBF");
}

}  // namespace
