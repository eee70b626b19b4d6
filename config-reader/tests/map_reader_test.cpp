/*
 * Checks how `MapReader` turns a parsed value into a record and which error it reports when it
 * cannot. Helpers parse a text, bind the keys of a record to its fields, run `read()` and hand
 * back either the filled record or the error. `Sample` stands for the tolerant configuration and
 * `Strict` for the one that refuses unknown keys. Tests that need a value the parser would not
 * produce, or other reader options, build a `MapReader` themselves.
 */
#include "config_reader/map_reader.hpp"

#include <gtest/gtest.h>

#include "config_reader/parse.hpp"

namespace config_reader {
namespace {

// A record with every kind of key the reader declares.
struct Sample {
    std::uint64_t count = 0;
    std::string name;
    // The defaults of `wait` and `flag` differ from zero and false, so a test can tell an
    // untouched field from a cleared one.
    Duration wait = Duration::from_secs(5);
    std::optional<std::string> note;
    bool flag = true;
};

ReadResult<Sample> read_sample(const Value& value, std::vector<Entry>* kept = nullptr) {
    Sample sample;
    MapReader reader(value, "struct Sample");
    // Declaration order matters twice: it decides which missing key is reported first, and which
    // field a sequence element fills.
    reader.required("count", sample.count, read_u64)
        .required("name", sample.name, read_string)
        .optional("wait", sample.wait, read_duration)
        .maybe("note", sample.note, read_string)
        .optional("flag", sample.flag, read_bool)
        .sequence_accepted();
    // The list for unknown entries has to be bound before `read()` runs; without it they are
    // dropped silently.
    if (kept != nullptr) {
        reader.rest(*kept);
    }
    // On failure the partly filled record is discarded and the error alone is returned.
    auto read = reader.read();
    if (!read) {
        return std::unexpected(read.error());
    }
    return sample;
}

ReadResult<Sample> read_text(std::string_view text) {
    auto document = parse_document(text);
    if (!document) {
        return std::unexpected(document.error());
    }
    return read_sample(*document);
}

TEST(MapReader, ReadsKeysAndKeepsDefaults) {
    // `note: ~` is present but null, which leaves the optional empty; `wait` and `flag` are absent
    // and keep 5 s and true; `other` is unknown and ignored.
    auto sample = read_text("name: x\ncount: 3\nnote: ~\nother: [whatever]\n");
    ASSERT_TRUE(sample) << sample.error().message();
    EXPECT_EQ(sample->count, 3u);
    EXPECT_EQ(sample->name, "x");
    EXPECT_EQ(sample->wait, Duration::from_secs(5));
    EXPECT_FALSE(sample->note);
    EXPECT_TRUE(sample->flag);
}

// The unknown keys are mixed with known ones and out of alphabetical order, so the expected z, a
// proves document order.
TEST(MapReader, KeepsUnknownEntriesInOrder) {
    auto document = parse_document("z: 1\ncount: 1\nname: n\na: 2\n");
    ASSERT_TRUE(document);
    std::vector<Entry> kept;
    ASSERT_TRUE(read_sample(*document, &kept));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].key.as_string(), "z");
    EXPECT_EQ(kept[1].key.as_string(), "a");
}

struct Refusal {
    const char* text;
    const char* message;
    // Lets GoogleTest show the expected message as the parameter, which identifies a failing row.
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.message; }
};

class MapReaderRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(MapReaderRefuses, WithTheFirstError) {
    auto sample = read_text(GetParam().text);
    ASSERT_FALSE(sample) << GetParam().text;
    EXPECT_EQ(sample.error().message(), GetParam().message);
}

// Columns count from 1: in `wait: 5` the value follows six characters, hence column 7. The empty
// text is a null without a position, so its message ends without one. A one-element sequence is
// too short because `count` and `name` are both required; six elements exceed the five declared
// keys.
INSTANTIATE_TEST_SUITE_P(
    Table, MapReaderRefuses,
    ::testing::Values(
        // Missing keys in declaration order, at the mapping's position.
        Refusal{"", "missing field `count`"}, Refusal{"other: 1\n", "missing field `count` at line 1 column 1"},
        Refusal{"count: 1\n", "missing field `name` at line 1 column 1"},
        // The first bad key in document order wins over later ones and over missing keys.
        Refusal{"wait: 5\ncount: -1\n", "invalid type: integer `5`, expected a duration at line 1 column 7"},
        Refusal{"count: -1\nwait: 5\n", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        Refusal{"count: 1.5\n", "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
        Refusal{"wait: 1.5 min\n", "invalid value: string \"1.5 min\", expected a duration at line 1 column 7"},
        Refusal{"name: 12345\n", "invalid type: integer `12345`, expected a string at line 1 column 7"},
        Refusal{"flag: yes\n", "invalid type: string \"yes\", expected a boolean at line 1 column 7"},
        Refusal{"true: 1\n", "invalid type: boolean `true`, expected field identifier at line 1 column 1"},
        Refusal{"- 1\n", "invalid length 1, expected struct Sample with 5 elements at line 1 column 1"},
        Refusal{"- 1\n- a\n- 1s\n- b\n- true\n- 6\n",
                "invalid length 6, expected struct Sample with 5 elements at line 1 column 1"},
        Refusal{"just text", "invalid type: string \"just text\", expected struct Sample at line 1 column 1"}));

// `parse_document` already refuses repeated keys, so the entries are built by hand to reach the
// reader's own check. The position comes from the second key, `Mark{4, 2}`.
TEST(MapReader, RefusesARepeatedKnownKeyOfItsOwnEntries) {
    const Value count = Value::string("count");
    std::vector<Entry> entries{{Value::string("count"), Value::integer(false, 1)},
                               {Value::string("count", Mark{4, 2}), Value::integer(false, 2)}};
    std::uint64_t value = 0;
    auto read = MapReader(entries, std::nullopt, "struct X").required("count", value, read_u64).read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "duplicate field `count` at line 4 column 2");
}

// Elements go to fields by position: 7 to `count`, n to `name`, 1 min to `wait`. The two missing
// ones are not required, so three of five suffice.
TEST(MapReader, AcceptsTheSequenceForm) {
    auto sample = read_text("[7, n, 1 min]");
    ASSERT_TRUE(sample) << sample.error().message();
    EXPECT_EQ(sample->count, 7u);
    EXPECT_EQ(sample->wait, Duration::from_secs(60));
}

// A record that refuses unknown keys and reads a shorter sequence with
// defaults, as the consensus library's settings do.
struct Strict {
    std::uint64_t first = 1;
    std::optional<std::uint64_t> second;
    std::string third = "t";
};

ReadResult<Strict> read_strict(std::string_view text, std::string_view expecting = "struct Strict") {
    auto document = parse_document(text);
    if (!document) {
        return std::unexpected(document.error());
    }
    Strict strict;
    MapReader reader(*document, expecting);
    // `InSequence` selects the wording "expected 3 elements in sequence" over the form that names
    // the struct.
    reader.unknown_refused()
        .sequence_accepted(MapReader::LengthText::InSequence)
        .optional("first", strict.first, read_u64)
        .maybe("second", strict.second, read_u64)
        .optional("third", strict.third, read_string);
    auto read = reader.read();
    if (!read) {
        return std::unexpected(read.error());
    }
    return strict;
}

TEST(MapReader, RefusesUnknownKeysListingTheKnownOnes) {
    auto strict = read_strict("first: 2\nfourth: 1\n");
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(),
              "unknown field `fourth`, expected one of `first`, `second`, `third` at line 2 column 1");
    // Known keys may come in another order than declared, and absent ones are no error here.
    auto known = read_strict("{third: x, second: ~}");
    ASSERT_TRUE(known) << known.error().message();
    EXPECT_EQ(known->third, "x");
    EXPECT_FALSE(known->second);
}

TEST(MapReader, CountsASequenceInElements) {
    // A null counts as an element: it takes the place of `second` and leaves it empty, while
    // `third` has no element and keeps "t".
    auto shorter = read_strict("[5, ~]");
    ASSERT_TRUE(shorter) << shorter.error().message();
    EXPECT_EQ(shorter->first, 5u);
    EXPECT_FALSE(shorter->second);
    EXPECT_EQ(shorter->third, "t");
    auto longer = read_strict("[5, 6, x, y]");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().text(), "invalid length 4, expected 3 elements in sequence");

    // A single declared key must give the singular "1 element".
    std::uint64_t only = 0;
    auto document = parse_document("[1, 2]");
    ASSERT_TRUE(document);
    auto one = MapReader(*document, "struct One")
                   .sequence_accepted(MapReader::LengthText::InSequence)
                   .optional("only", only, read_u64)
                   .read();
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), "invalid length 2, expected 1 element in sequence");
}

// By default null reads as an empty mapping and would end in a missing field error;
// `null_refused()` makes it a type error instead. The value is built without a position, so the
// message has none.
TEST(MapReader, NullRefusedWhenAsked) {
    std::uint64_t value = 0;
    const Value null = Value::null();
    auto read = MapReader(null, "struct VintrelConfig").null_refused().required("ip", value, read_u64).read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "invalid type: unit value, expected struct VintrelConfig");
}

TEST(MapReader, IntegerKeysWhenAllowed) {
    auto document = parse_document("5: x\nip: 1\n");
    ASSERT_TRUE(document);
    std::uint64_t ip = 0;
    // The integer key 5 matches no declared name and lands here, while `ip` is consumed by its
    // field, which leaves one entry.
    std::vector<Entry> kept;
    auto read = MapReader(*document, "struct V").integer_keys_allowed().required("ip", ip, read_u64).rest(kept).read();
    ASSERT_TRUE(read);
    EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
}  // namespace config_reader
