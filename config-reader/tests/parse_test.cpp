#include "config_reader/parse.hpp"

#include <gtest/gtest.h>

namespace config_reader {
namespace {

struct ScalarCase {
    const char* text;
    Value::Kind kind;
    std::string unexpected;
    friend void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.text; }
};

class ScalarResolution : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarResolution, ResolvesPlainAndQuotedScalars) {
    const ScalarCase& c = GetParam();
    auto value = parse_document(std::string("v: ") + c.text);
    ASSERT_TRUE(value) << value.error().message();
    const Value& v = value->entries().at(0).value;
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.unexpected(), c.unexpected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScalarResolution,
    ::testing::Values(ScalarCase{"", Value::Kind::Null, "unit value"},
                      ScalarCase{"~", Value::Kind::Null, "unit value"},
                      ScalarCase{"null", Value::Kind::Null, "unit value"},
                      ScalarCase{"true", Value::Kind::Bool, "boolean `true`"},
                      ScalarCase{"False", Value::Kind::Bool, "boolean `false`"},
                      ScalarCase{"yes", Value::Kind::String, "string \"yes\""},
                      ScalarCase{"15", Value::Kind::Integer, "integer `15`"},
                      ScalarCase{"-3", Value::Kind::Integer, "integer `-3`"},
                      ScalarCase{"0x1f", Value::Kind::Integer, "integer `31`"},
                      ScalarCase{"1.5", Value::Kind::Float, "floating point `1.5`"},
                      ScalarCase{"1e3", Value::Kind::Float, "floating point `1000.0`"},
                      ScalarCase{"99999999999999999999", Value::Kind::Float, "floating point `1e+20`"},
                      ScalarCase{"\"15\"", Value::Kind::String, "string \"15\""},
                      ScalarCase{"'true'", Value::Kind::String, "string \"true\""},
                      ScalarCase{"65 KB", Value::Kind::String, "string \"65 KB\""},
                      ScalarCase{"[1]", Value::Kind::Sequence, "sequence"},
                      ScalarCase{"{a: 1}", Value::Kind::Mapping, "map"},
                      ScalarCase{"!file /tmp/x", Value::Kind::Tagged, "enum"}));

TEST(ParseDocument, KeepsTagsAndPositions) {
    auto value = parse_document("a: 1\nlog_output: !file /tmp/x.log\n");
    ASSERT_TRUE(value);
    const Value& tagged = value->entries().at(1).value;
    ASSERT_EQ(tagged.kind(), Value::Kind::Tagged);
    EXPECT_EQ(tagged.tag(), "file");
    EXPECT_EQ(tagged.tagged_value().as_string(), "/tmp/x.log");
    EXPECT_EQ(value->entries().at(1).key.mark(), (Mark{2, 1}));
}

TEST(ParseDocument, EmptyTextIsNull) {
    auto value = parse_document("");
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->is_null());
}

struct RefusedCase {
    const char* text;
    ReaderError::Kind kind;
    const char* message;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.message; }
};

class RefusedDocument : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDocument, ReportsTheError) {
    const RefusedCase& c = GetParam();
    auto value = parse_document(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().kind(), c.kind);
    EXPECT_EQ(value.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDocument,
    ::testing::Values(
        RefusedCase{"a: 1\na: 2\n", ReaderError::Kind::DuplicateField, "duplicate field `a` at line 2 column 1"},
        RefusedCase{"a:\n  b:\n    - c: 1\n      d: 2\n      c: 3\n", ReaderError::Kind::DuplicateField,
                    "duplicate field `c` at line 5 column 7"},
        RefusedCase{"x: [{k: 1, k: 1}]", ReaderError::Kind::DuplicateField, "duplicate field `k` at line 1 column 12"},
        RefusedCase{"1: a\n1: b\n", ReaderError::Kind::DuplicateField, "duplicate field `1` at line 2 column 1"},
        RefusedCase{"a: [1, 2\n", ReaderError::Kind::Syntax, "end of sequence flow not found at line 2 column 1"},
        RefusedCase{"a: b\n---\nc: d\n", ReaderError::Kind::Syntax,
                    "deserializing from YAML containing more than one document is not supported"}));

}  // namespace
}  // namespace config_reader
