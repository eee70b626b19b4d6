/*
 * Checks `parse_document` from text to value tree: how scalars resolve to kinds, where keys are
 * positioned, which texts are refused and with what message. Two tables drive the scalar and
 * refusal cases, and single tests cover the rest. Inputs that could make parsing explode or hang
 * go through `parse_within`, which puts a bound on processor time around the call, so that
 * slowness counts as a failure as well as a wrong result.
 */
#include "config_reader/parse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testkit/bytes.hpp"
#include "testkit/cpu_limit.hpp"

namespace config_reader {
namespace {

struct ScalarCase {
    const char* text;
    Value::Kind kind;
    // The phrase that type errors quote for such a value, as in "invalid type: integer `5`,
    // expected a duration".
    std::string unexpected;
    friend void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.text; }
};

class ScalarResolution : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarResolution, ResolvesPlainAndQuotedScalars) {
    const ScalarCase& c = GetParam();
    // The text becomes the value of a one-entry mapping, so an empty text here means a key without
    // a value, not an empty document.
    auto value = parse_document(std::string("v: ") + c.text);
    ASSERT_TRUE(value) << value.error().message();
    const Value& v = value->entries().at(0).value;
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.unexpected(), c.unexpected) << c.text;
}

// `yes` stays a string, since true and false are the booleans here. 0x1f is 1 * 16 + 15 = 31.
// Twenty nines exceed the largest 64-bit integer, about 1.8e19, so the number falls back to
// floating point. Quotes keep `15` and `true` strings.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalarResolution,
    ::testing::Values(
        ScalarCase{"", Value::Kind::Null, "unit value"}, ScalarCase{"~", Value::Kind::Null, "unit value"},
        ScalarCase{"null", Value::Kind::Null, "unit value"}, ScalarCase{"true", Value::Kind::Bool, "boolean `true`"},
        ScalarCase{"False", Value::Kind::Bool, "boolean `false`"},
        ScalarCase{"yes", Value::Kind::String, "string \"yes\""},
        ScalarCase{"15", Value::Kind::Integer, "integer `15`"}, ScalarCase{"-3", Value::Kind::Integer, "integer `-3`"},
        ScalarCase{"0x1f", Value::Kind::Integer, "integer `31`"},
        ScalarCase{"1.5", Value::Kind::Float, "floating point `1.5`"},
        ScalarCase{"1e3", Value::Kind::Float, "floating point `1000.0`"},
        ScalarCase{"99999999999999999999", Value::Kind::Float, "floating point `1e+20`"},
        ScalarCase{"\"15\"", Value::Kind::String, "string \"15\""},
        ScalarCase{"'true'", Value::Kind::String, "string \"true\""},
        ScalarCase{"65 KB", Value::Kind::String, "string \"65 KB\""},
        ScalarCase{"[1]", Value::Kind::Sequence, "sequence"}, ScalarCase{"{a: 1}", Value::Kind::Mapping, "map"},
        ScalarCase{"!file /tmp/x", Value::Kind::Tagged, "enum"}));

TEST(ParseDocument, KeepsTagsAndPositions) {
    auto value = parse_document("a: 1\nlog_output: !file /tmp/x.log\n");
    ASSERT_TRUE(value);
    const Value& tagged = value->entries().at(1).value;
    ASSERT_EQ(tagged.kind(), Value::Kind::Tagged);
    EXPECT_EQ(tagged.tag(), "file");
    EXPECT_EQ(tagged.tagged_value().as_string(), "/tmp/x.log");
    // Marks hold line and column, both counted from 1; the tag is compared without its exclamation
    // mark.
    EXPECT_EQ(value->entries().at(1).key.mark(), (Mark{2, 1}));
}

// An empty document is a null value and not an error, which lets a reader decide whether a record
// may be left out.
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
    // The kind is checked apart from the text because callers can tell a repeated key from a
    // syntax error by it.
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
                    "deserializing from YAML containing more than one document is not supported"},
        RefusedCase{"a: b\n...\nc: d\n", ReaderError::Kind::Syntax,
                    "deserializing from YAML containing more than one document is not supported"},
        // A token that no node can start with is no second document.
        RefusedCase{",o", ReaderError::Kind::Syntax, "did not find expected node content at line 1 column 1"},
        RefusedCase{"# comment\n,", ReaderError::Kind::Syntax, "did not find expected node content at line 2 column 1"},
        RefusedCase{"a: b\n...\n,o", ReaderError::Kind::Syntax,
                    "did not find expected node content at line 3 column 1"}));

using namespace std::chrono_literals;

// Each parse below once took minutes, hours or for ever; now each ends
// well within its bound of processor time (in a debug build with sanitizers).
ReadResult<Value> parse_within(std::chrono::milliseconds bound, const std::string& text) {
    // The limit has to be a named local: it then lives until the parse has returned, whereas an
    // unnamed temporary would end before the call.
    testkit::CpuTimeLimit limit(bound, "parse_document of " + testkit::escaped(text, 80));
    return parse_document(text);
}

// Nine levels of ten aliases each: a billion nodes from a few hundred bytes.
std::string nested_aliases(const std::string& under) {
    std::string text = under + ":\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Level 1 becomes `l1: &l1 [*l0, *l0, ...]`, and so on. Since `l0` holds 10 scalars and each
    // level multiplies by ten, `l8` stands for 10^9 of them.
    for (int level = 1; level < 9; ++level) {
        const std::string previous = "*l" + std::to_string(level - 1);
        text += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) {
            text += (i > 0 ? ", " : "") + previous;
        }
        text += "]\n";
    }
    return text;
}

TEST(ParseDocument, AliasExpansionIsBounded) {
    const std::string nodes = nested_aliases("unknown_key");
    // With this key the text has 542 bytes, which shows that a limit on input size alone would not
    // help.
    EXPECT_LT(nodes.size(), 600u);
    const auto many = parse_within(5s, nodes);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().text(), "the document expands to more than 1000000 nodes");

    // One 1 MiB scalar and 70 aliases to it make 71 MiB when expanded but fewer than a hundred
    // nodes, so the limit on scalar bytes is hit and not the one on nodes.
    const std::string big(1024 * 1024, 'x');
    std::string bytes = "a: &a " + big + "\nb: [";
    for (int i = 0; i < 70; ++i) {
        bytes += (i > 0 ? ", " : "") + std::string("*a");
    }
    bytes += "]\n";
    const auto large = parse_within(5s, bytes);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text(), "the document expands to more than 64 MiB of scalars");

    // Aliases as such are fine.
    const auto few = parse_within(1s, "a: &a [1, 2]\nb: [*a, *a]\n");
    ASSERT_TRUE(few) << few.error().message();
    // An alias is expanded in place: the second item of `b` is itself a sequence of two.
    EXPECT_EQ(few->entries().at(1).value.items().at(1).items().size(), 2u);
}

// Texts on which the YAML library's many-document call never returns.
TEST(ParseDocument, MalformedShortTextsEnd) {
    // Stray commas and closing brackets, alone or after a finished mapping. Being refused within
    // the bound is what counts; the table above checks exact messages.
    for (const char* text : {",o", ",", "a: b\n,o", "]x", "}\n"}) {
        const auto value = parse_within(1s, text);
        EXPECT_FALSE(value) << text;
    }
}

TEST(ParseDocument, ManyKeysAreCheckedForRepeatsInLinearTime) {
    std::string text;
    // Comparing all pairs of 40,000 keys would take about 800 million comparisons.
    for (int i = 0; i < 40'000; ++i) {
        text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    }
    const auto distinct = parse_within(5s, text);
    ASSERT_TRUE(distinct) << distinct.error().message();
    EXPECT_EQ(distinct->entries().size(), 40'000u);
    const auto repeated = parse_within(5s, text + "key39999: again\n");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "duplicate field `key39999` at line 40001 column 1");
}

TEST(ParseDocument, RepeatedKeysOfEveryKindAreFound) {
    // Keys are compared by resolved value, not spelling: 0x10 equals 16, 1.0 equals 1.00 and `~`
    // equals null. Sequences and mappings used as keys compare by content.
    for (const char* text : {"0x10: a\n16: b\n", "1.0: a\n1.00: b\n", "? [1, {a: b}]\n: x\n? [1, {a: b}]\n: y\n",
                             "!t a: 1\n!t a: 2\n", "~: 1\nnull: 2\n", "true: 1\nTrue: 2\n"}) {
        const auto value = parse_document(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().kind(), ReaderError::Kind::DuplicateField) << text;
    }
    // Different kinds stay apart: the integer 1 is not the string '1'. Likewise -0 and 0.0 do not
    // collide, so four entries remain.
    const auto kept = parse_document("1: a\n'1': b\n-0: c\n0.0: d\n");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->entries().size(), 4u);
}

}  // namespace
}  // namespace config_reader
