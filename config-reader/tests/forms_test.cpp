/*
 * Exercises the readers that turn configuration values into typed results, checking both accepted
 * values and the exact wording of errors. Inputs are mostly YAML snippets that `value_of` parses
 * as the value of a one-entry mapping, so the tests cover the parser's choice of scalar type as
 * well. Error `message()` includes the position, while `text()` leaves it out.
 */
#include "config_reader/forms.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "config_reader/parse.hpp"

namespace config_reader {
namespace {

Value value_of(std::string_view text) {
    auto document = parse_document(std::string("v: ") + std::string(text));
    EXPECT_TRUE(document) << text;
    return document->entries().at(0).value;
}

TEST(Forms, ReadName) {
    auto smart = read_name(value_of("LoadBalancer"), {"Smart", "Session", "LoadBalancer"}, "enum RelayMode");
    ASSERT_TRUE(smart);
    // The result is the name's index in the supplied list, not the name itself.
    EXPECT_EQ(*smart, 2u);
    auto lower = read_name(value_of("smart"), {"Smart", "Session", "LoadBalancer"}, "enum RelayMode");
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().message(),
              "unknown variant `smart`, expected one of `Smart`, `Session`, `LoadBalancer` at line 1 column 4");
    // Two candidates are worded "`Tcp` or `Unix`"; the three above use "one of" with commas.
    auto two = read_name(value_of("x"), {"Tcp", "Unix"}, "enum Address");
    EXPECT_EQ(two.error().text(), "unknown variant `x`, expected `Tcp` or `Unix`");
    // An unquoted 1 parses as an integer, so it fails on type before any name is compared.
    auto number = read_name(value_of("1"), {"Tcp", "Unix"}, "enum Address");
    EXPECT_EQ(number.error().text(), "invalid type: integer `1`, expected enum Address");
}

TEST(Forms, ReadVariantInItsThreeForms) {
    // A single-entry map and a YAML tag are two spellings of the same variant and must give the
    // same index and payload. The bare name tested afterwards carries no payload.
    for (const char* text : {"{Unix: /run/s}", "!Unix /run/s"}) {
        auto variant = read_variant(value_of(text), {"Tcp", "Unix"}, "enum Address");
        ASSERT_TRUE(variant) << text;
        EXPECT_EQ(variant->index, 1u);
        EXPECT_TRUE(variant->has_payload);
        EXPECT_EQ(variant->payload.as_string(), "/run/s");
    }
    auto unit = read_variant(value_of("Tcp"), {"Tcp", "Unix"}, "enum Address");
    ASSERT_TRUE(unit);
    EXPECT_FALSE(unit->has_payload);

    // Both keys are valid variant names, so it is the entry count alone that makes this map fail.
    EXPECT_EQ(read_variant(value_of("{Tcp: a, Unix: b}"), {"Tcp", "Unix"}, "enum Address").error().text(),
              "invalid length 2, expected map containing 1 entry");
    EXPECT_EQ(read_variant(value_of("{tCP: a}"), {"Tcp", "Unix"}, "enum Address").error().text(),
              "unknown variant `tCP`, expected `Tcp` or `Unix`");
    EXPECT_EQ(read_variant(value_of("[a]"), {"Tcp", "Unix"}, "enum Address").error().text(),
              "invalid type: sequence, expected enum Address");
}

TEST(Forms, Untagged) {
    const Form<std::uint64_t> number = read_u64;
    // Accepts strings only and returns their length, which shows which form matched: "12" is an
    // integer and gives 12 through `number`, while "abc" gives 3 through this one. "[1]" fits
    // neither, and the individual errors are replaced by one naming the enum.
    const Form<std::uint64_t> length = [](const Value& v) -> ReadResult<std::uint64_t> {
        auto s = read_string(v);
        if (!s) return std::unexpected(s.error());
        return s->size();
    };
    auto first = read_untagged<std::uint64_t>(value_of("12"), "Either", {number, length});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 12u);
    auto second = read_untagged<std::uint64_t>(value_of("abc"), "Either", {number, length});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 3u);
    auto neither = read_untagged<std::uint64_t>(value_of("[1]"), "Either", {number, length});
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message(), "data did not match any variant of untagged enum Either at line 1 column 4");
}

TEST(Forms, ScalarForms) {
    EXPECT_EQ(read_u16(value_of("65535")).value(), 65535);
    EXPECT_EQ(read_u32(value_of("4294967295")).value(), 4294967295u);
    // A number outside the range is an "invalid value", whereas a value of the wrong kind is an
    // "invalid type". The quoted '1' below is a string and is not converted.
    EXPECT_EQ(read_u32(value_of("4294967296")).error().text(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_u32(value_of("-1")).error().text(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_u32(value_of("'1'")).error().text(), "invalid type: string \"1\", expected u32");
    EXPECT_EQ(read_u64(value_of("18446744073709551616")).error().text(),
              "invalid value: integer `18446744073709551616`, expected u64");
    EXPECT_EQ(read_u64(value_of("1.5")).error().text(), "invalid type: floating point `1.5`, expected u64");
    // The negative range reaches one further than the positive: magnitude 2^63 is valid with a
    // minus sign and rejected without it.
    EXPECT_EQ(read_i64(value_of("-9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read_i64(value_of("9223372036854775808")).error().text(),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_u16(value_of("65536")).error().text(), "invalid value: integer `65536`, expected u16");
    // Host names are not resolved; the host must be a literal address. A bare 1512 is an integer
    // and fails earlier, on type.
    EXPECT_EQ(read_socket_address(value_of("localhost:1512")).error().text(), "invalid socket address syntax");
    EXPECT_EQ(read_socket_address(value_of("1512")).error().text(),
              "invalid type: integer `1512`, expected socket address");
    EXPECT_EQ(read_ip_address(value_of("10.0.0.5:5432")).error().text(), "invalid IP address syntax");
    // The explicit length 3 keeps the embedded null, at which a plain C string would end. The
    // reported position counts from zero.
    EXPECT_EQ(read_c_string(Value::string(std::string("a\0b", 3))).error().text(),
              "nul byte found in provided data at position: 1");
    auto options = read_string_map(value_of("{a: '1', b: x}"));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->at("a"), "1");
    EXPECT_EQ(read_string_map(value_of("{a: 1}")).error().text(), "invalid type: integer `1`, expected a string");
    auto list = read_sequence<std::uint64_t>(value_of("[1, 2]"), read_u64);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // "~" is YAML null. The first check covers the success of the read, the second that the
    // optional inside it is empty.
    auto maybe = optional_of<std::uint64_t>(read_u64)(value_of("~"));
    ASSERT_TRUE(maybe);
    EXPECT_FALSE(*maybe);
}

}  // namespace
}  // namespace config_reader
