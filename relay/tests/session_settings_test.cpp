// A client's session settings: start-up parameters, `options`, the diff
// against what a backend holds, and the exchange that sets them.
#include "relay/session_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using relay::SessionSettings;
using relay::SettingChange;

struct OptionsCase {
    const char* options;
    SessionSettings expected;
};

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

// The whole result is compared, so a setting that parsing adds or drops fails a row just as a
// wrong value does.
TEST_P(OptionsTest, SplitsAsTheServerDoes) { EXPECT_EQ(relay::parse_options(GetParam().options), GetParam().expected); }

// The rows fix the splitting rules. Dashes in a `--` name become underscores, so
// `--search-path=s1` sets search_path. The first `=` ends the name, so `x=a=b` gives x the value
// `a=b`. The last of two equal names wins, and an empty value is still a setting.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsTest,
    ::testing::Values(OptionsCase{"-c search_path=s1", {{"search_path", "s1"}}},
                      OptionsCase{"-csearch_path=s1", {{"search_path", "s1"}}},
                      OptionsCase{"--search-path=s1 --work_mem=8MB", {{"search_path", "s1"}, {"work_mem", "8MB"}}},
                      OptionsCase{"  -c  a=1\t-c b=2  ", {{"a", "1"}, {"b", "2"}}},
                      // A backslash keeps a space, and itself, in the word.
                      OptionsCase{R"(-c application_name=my\ app\\x)", {{"application_name", R"(my app\x)"}}},
                      OptionsCase{"-c a=1 -c a=2", {{"a", "2"}}}, OptionsCase{"-c a=", {{"a", ""}}},
                      OptionsCase{"-c x=a=b", {{"x", "a=b"}}},
                      // Switches other than -c and --name=value, and words
                      // without a name, are left out.
                      OptionsCase{"-B 100 -c =1 -c noequals --flag -c", {}}, OptionsCase{"", {}}));

TEST(StartupParameters, NamedOnesAndOptionsAreSettings) {
    relay::StartupSettings startup;
    // The order matters: application_name stands before `options` and TimeZone after it, and both
    // also occur inside `options`, so precedence is tried from both sides. The first four entries
    // must not turn up among the settings.
    const std::vector<std::pair<const char*, const char*>> parameters{
        {"user", "alice"},
        {"database", "shop"},
        {"replication", "database"},
        {"_pq_.x", "1"},
        {"application_name", "psql"},
        {"options", "-c search_path=s1 -c TimeZone=UTC -c application_name=from-options"},
        {"TimeZone", "Asia/Tokyo"},
        {"client_encoding", "LATIN1"}};
    for (const auto& [name, value] : parameters) startup.add(name, value);
    // A named parameter wins over the same name in options, before or after it.
    const SessionSettings expected{
        {"TimeZone", "Asia/Tokyo"}, {"application_name", "psql"}, {"client_encoding", "LATIN1"}, {"search_path", "s1"}};
    EXPECT_EQ(startup.settings(), expected);
}

struct DiffCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    SessionSettings current;
    SessionSettings wanted;
    // Compared in order. An entry without a value stands for a setting that is held now but no
    // longer wanted.
    std::vector<SettingChange> changes;
};

class DiffTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffTest, ChangesWhatDiffers) {
    EXPECT_EQ(relay::settings_diff(GetParam().current, GetParam().wanted), GetParam().changes);
}

// In "mixed", a is held but not wanted and so gets no value, b is new, c is equal on both sides
// and yields nothing, and d goes from 4 to 5. The result runs in name order across all kinds of
// change: a, b, d.
INSTANTIATE_TEST_SUITE_P(
    Table, DiffTest,
    ::testing::Values(DiffCase{"same", {{"a", "1"}}, {{"a", "1"}}, {}}, DiffCase{"both_empty", {}, {}, {}},
                      DiffCase{"new", {}, {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
                      DiffCase{"gone", {{"a", "1"}, {"b", "2"}}, {}, {{"a", std::nullopt}, {"b", std::nullopt}}},
                      DiffCase{"changed", {{"a", "1"}}, {{"a", "2"}}, {{"a", "2"}}},
                      DiffCase{"mixed",
                               {{"a", "1"}, {"c", "3"}, {"d", "4"}},
                               {{"b", "2"}, {"c", "3"}, {"d", "5"}},
                               {{"a", std::nullopt}, {"b", "2"}, {"d", "5"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsTags, SetResetAndDiscardChangeSettings) {
    for (const char* tag : {"SET", "RESET", "DISCARD ALL", "DISCARD PLANS"}) {
        EXPECT_TRUE(relay::tag_changes_settings(tag)) << tag;
    }
    // SET CONSTRAINTS shows that a tag merely beginning with SET is not enough.
    for (const char* tag : {"SELECT 1", "SET CONSTRAINTS", "SHOW", "INSERT 0 1", "LISTEN"}) {
        EXPECT_FALSE(relay::tag_changes_settings(tag)) << tag;
    }
}

// The check looks for the name anywhere in the text, without parsing SQL. It may therefore say yes
// too often, as for a literal or a longer identifier containing the name.
TEST(SettingsTexts, ACallOfSetConfigInAnyCaseChangesSettings) {
    for (const char* text : {"SELECT set_config('search_path', 's1', false)", "select SET_CONFIG('a.b', 'c', true)",
                             "SELECT 1; SELECT Set_Config('work_mem', '1MB', false)", "set_config",
                             "SELECT 'a set_config in a literal'", "SELECT my_set_config_of(1)"}) {
        EXPECT_TRUE(relay::text_calls_set_config(text)) << text;
    }
    // Near misses: the name cut off at either end, or with a space for its underscore, must not
    // match, nor may texts shorter than the name.
    for (const char* text : {"", "SELECT 1", "SELECT current_setting('work_mem')", "SET_", "_config", "SELECT set_conf",
                             "SELECT set config", "SELECT pg_sleep(1)", "et_config"}) {
        EXPECT_FALSE(relay::text_calls_set_config(text)) << text;
    }
}

// The exchange taken apart: each message's type and body.
struct Message {
    char type;
    std::vector<std::byte> body;
};

// Reads a big-endian number, highest byte first: 00 00 00 44 gives 68. The caller makes sure that
// four bytes remain at `at`.
std::uint32_t be32(const std::vector<std::byte>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[at + i]);
    return value;
}

std::vector<Message> messages(const std::vector<std::byte>& bytes) {
    std::vector<Message> out;
    std::size_t at = 0;
    while (at + 5 <= bytes.size()) {
        // The length counts its own four bytes but not the type byte. A body thus runs from at + 5
        // to at + 1 + length, and a Sync, with length 4, has an empty one and takes five bytes.
        const std::uint32_t length = be32(bytes, at + 1);
        out.push_back(Message{static_cast<char>(bytes[at]),
                              std::vector<std::byte>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 5),
                                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 1 + length))});
        at += 1 + length;
    }
    // Catches stray bytes too few to form a header. It has to be an EXPECT, since gtest's ASSERT
    // macros work only in functions returning void.
    EXPECT_EQ(at, bytes.size());
    return out;
}

// One letter per message, so that a test can compare the shape of a whole exchange with a short
// string.
std::string types(const std::vector<Message>& all) {
    std::string text;
    for (const auto& message : all) text.push_back(message.type);
    return text;
}

// The explicit length keeps zero bytes in the text instead of ending at the first one.
std::string text_of(const std::vector<std::byte>& body, std::size_t from, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(body.data() + from), length);
}

// The statement text of a Parse of the unnamed statement.
std::string parsed_statement(const Message& parse) {
    const std::string body = text_of(parse.body, 0, parse.body.size());
    EXPECT_EQ(body[0], '\0');
    // Skips the empty name's terminator and stops at the zero byte that ends the statement, which
    // leaves out the parameter type count behind it.
    return std::string(body.c_str() + 1);
}

// The text parameters of a Bind of the unnamed portal and statement.
std::vector<std::optional<std::string>> bound(const Message& bind) {
    const auto& body = bind.body;
    std::size_t at = 2 + 2;  // two empty names, no format codes
    const std::size_t count = std::to_integer<std::size_t>(body[at]) << 8 | std::to_integer<std::size_t>(body[at + 1]);
    at += 2;
    std::vector<std::optional<std::string>> values;
    for (std::size_t i = 0; i < count; ++i) {
        // Null is sent as length -1 with no bytes after it, while length 0 is an empty string. The
        // signed cast keeps the two apart.
        const auto length = static_cast<std::int32_t>(be32(body, at));
        at += 4;
        if (length < 0) {
            values.emplace_back(std::nullopt);
            continue;
        }
        values.emplace_back(text_of(body, at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    // For the values `a'b;` and null, the sum is 6 bytes up to the first value, 4 + 4 for the
    // text, 4 for the null and 2 here: 20.
    EXPECT_EQ(at + 2, body.size());  // no result format codes
    return values;
}

// Names and values travel as bind parameters: quotes, semicolons and
// backslashes are bytes of a parameter, never part of the statement.
TEST(SettingsExchange, NamesAndValuesAreParameters) {
    const std::string value = "x'; DROP TABLE t; --\\";
    const std::vector<SettingChange> changes{{"search_path", value}, {"a'b;", std::nullopt}};
    const std::vector<Message> sent = messages(relay::settings_exchange(false, changes));
    // One Parse serves all changes, each adding a Bind and an Execute, and a single Sync closes
    // the exchange. The ASSERT guards the indexing below.
    ASSERT_EQ(types(sent), "PBEBES");
    // The schema prefix keeps the call independent of search_path, which this very exchange may
    // change. The final false makes a value last for the session, not just the transaction.
    EXPECT_EQ(parsed_statement(sent[0]), "SELECT pg_catalog.set_config($1, $2, false)");
    using Values = std::vector<std::optional<std::string>>;
    EXPECT_EQ(bound(sent[1]), (Values{"search_path", value}));
    EXPECT_EQ(bound(sent[3]), (Values{"a'b;", std::nullopt}));
}

TEST(SettingsExchange, ResetAllComesFirstAndSyncEnds) {
    const std::vector<Message> sent = messages(relay::settings_exchange(true, {}));
    ASSERT_EQ(types(sent), "PBES");
    EXPECT_EQ(parsed_statement(sent[0]), "RESET ALL");
    EXPECT_TRUE(bound(sent[1]).empty());
    // With nothing to reset or set, the Sync alone remains.
    EXPECT_EQ(types(messages(relay::settings_exchange(false, {}))), "S");
}

// Shows zero and other unprintable bytes as dots, so that a binary message can be compared with a
// readable literal.
std::string printable(const std::vector<std::byte>& bytes) {
    std::string text;
    for (std::byte b : bytes) {
        const auto c = std::to_integer<unsigned char>(b);
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    return text;
}

TEST(SettingsExchange, RefusalBecomesFatal) {
    // The explicit 64 is needed because the text has zero bytes inside, where a plain conversion
    // would stop. It counts the last field's terminator and the zero that ends the field list.
    const std::string body("SERROR\0VERROR\0C42704\0Munrecognized configuration parameter \"x\"\0\0", 64);
    std::vector<std::byte> raw;
    for (char c : body) raw.push_back(static_cast<std::byte>(c));
    const std::vector<std::byte> message = relay::fatal_error_response(raw);
    // The input is a bare body, the output a whole message. ERROR and FATAL are equally long, so
    // the body stays at 64 bytes and the length is 68, or 0x44, which prints as `...D`. Code and
    // text pass through unchanged.
    EXPECT_EQ(printable(message), "E...DSFATAL.VFATAL.C42704.Munrecognized configuration parameter \"x\"..");
}

}  // namespace
