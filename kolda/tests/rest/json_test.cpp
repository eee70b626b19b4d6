/*
 * Checks what the JSON reader keeps from a body and what it reports on refusal. parse_json yields
 * either a document whose values know their source position or an error ending in a line and
 * column. The decoders report in the same form when the JSON is well formed but its content does
 * not fit.
 */
#include <string>

#include <gtest/gtest.h>

#include "kolda/rest/bodies.hpp"

namespace kolda::rest {
namespace {

using config_reader::Value;

TEST(ParseJson, KeepsEveryEntryInOrderWithPositions) {
    auto document = parse_json("{\"b\": 1,\n \"a\": [true, null],\n \"b\": \"x\"}");
    ASSERT_TRUE(document) << document.error().message();
    ASSERT_TRUE(document->is_mapping());
    const auto& entries = document->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key.as_string(), "b");
    EXPECT_EQ(entries[1].key.as_string(), "a");
    // The repeated key stays as a third entry; it neither overwrites the first nor causes a
    // refusal.
    EXPECT_EQ(entries[2].key.as_string(), "b");
    EXPECT_EQ(entries[2].value.as_string(), "x");
    EXPECT_EQ(entries[1].value.items().size(), 2u);
    EXPECT_EQ(entries[1].key.mark(), (config_reader::Mark{2, 4}));
    EXPECT_EQ(entries[0].value.mark(), (config_reader::Mark{1, 7}));
}

TEST(ParseJson, ANumberBeyond64BitsKeepsItsDigits) {
    auto document = parse_json("[18446744073709551616, -9223372036854775809, 1.5]");
    ASSERT_TRUE(document) << document.error().message();
    const auto& items = document->items();
    // This is 2^64, one past the unsigned range. The next item is one below the signed minimum,
    // which a double cannot hold exactly, so the source digits are compared.
    EXPECT_EQ(items[0].kind(), Value::Kind::Float);
    EXPECT_EQ(items[0].scalar_text(), "18446744073709551616");
    EXPECT_EQ(items[1].scalar_text(), "-9223372036854775809");
    EXPECT_EQ(items[2].scalar_text(), "1.5");
}

struct SyntaxCase {
    std::string body;
    std::string message;
    friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.body; }
};

class RefusedJson : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(RefusedJson, WithThePositionOfTheFault) {
    auto document = parse_json(GetParam().body);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message(), GetParam().message);
}

// Trailing text is reported at its first character and an empty body at column 0. Of 129 brackets
// the last is refused, one level beyond the 128 accepted below.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedJson,
    ::testing::Values(
        SyntaxCase{"[1]\n  x", "trailing characters at line 2 column 3"},
        SyntaxCase{"{} {}", "trailing characters at line 1 column 4"},
        SyntaxCase{"",
                   "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
                   "at line 1 column 0"},
        SyntaxCase{"{\"a\" 1}",
                   "syntax error while parsing object separator - unexpected number literal; expected ':' at line 1 "
                   "column 6"},
        SyntaxCase{"[\"\xff\"]",
                   "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff' at "
                   "line 1 column 3"},
        SyntaxCase{std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        SyntaxCase{"\xEF\xBB\xBF[]", "expected value at line 1 column 1"}));

TEST(ParseJson, NestingUpTo128LevelsIsRead) {
    const std::string body = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_json(body));
}

// The bad id is reported at its last digit, column 10; a missing field has no place of its own and
// takes that of the object's opening brace.
TEST(ParseJson, ErrorsOfTheDecodersCarryTheValuesPosition) {
    auto address = json_decode_node_address("{\n  \"id\": -1\n}");
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error().message(), "invalid value: integer `-1`, expected u64 at line 2 column 10");
    auto info = json_decode_cluster_info("{\"term\": 1}");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "missing field `applied-index` at line 1 column 1");
}

}  // namespace
}  // namespace kolda::rest
