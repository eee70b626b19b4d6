/*
 * Checks how a configuration written in the old layout is recognised, and what load_config does
 * with one. The table-driven OldFormat tests pass whole YAML texts to old_format_error and compare
 * the exact reason a text is not old; an empty reason means it is. The LoadConfig tests go one
 * level up: text in the old layout must end in an upgrade notice, text in neither layout in the
 * current layout's error with the old one on stderr, and the current layout must win when both
 * sets of keys are present. Most texts are put together by old_file from one shared server entry.
 */
#include "tyrn/config/old_layout.hpp"

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/example_config.hpp"

namespace tyrn::config {
namespace {

// One item of the servers list, its keys indented by four spaces. It ends in a newline so that a
// test can append a further key, such as password or stand_by, to the same item. The null interval
// counts as present; leaving the key out is an error of its own.
const std::string server_text =
    "  - backends: {initial: 1, min: 1, max: 2}\n"
    "    address: {Tcp: '127.0.0.1:5432'}\n    username: u\n    interval: ~\n";

// Servers must bring its own trailing newline, because authentication follows it directly as a
// top-level key. Text in extra lands after that, so it has to start at column one.
std::string old_file(const std::string& servers, const std::string& auth = "{method: trust}",
                     const std::string& extra = "") {
    return "listening_address: '0.0.0.0:8080'\nservers:\n" + servers + "authentication: " + auth + "\n" + extra;
}

struct OldCase {
    std::string text;
    std::string error;  // empty: recognised as old
    // googletest finds this by argument-dependent lookup when it prints a parameter, so a case is
    // shown by its expected result instead of as raw bytes.
    friend void PrintTo(const OldCase& c, std::ostream* os) { *os << (c.error.empty() ? "old" : c.error); }
};

class OldFormat : public ::testing::TestWithParam<OldCase> {};

TEST_P(OldFormat, Recognition) {
    const auto error = config151::old_format_error(GetParam().text);
    if (GetParam().error.empty()) {
        EXPECT_FALSE(error) << error->message();
    } else {
        // Fatal, because the next line dereferences the error.
        ASSERT_TRUE(error) << GetParam().text;
        EXPECT_EQ(error->text(), GetParam().error);
    }
}

// The cases come in near pairs that fix a boundary. A slash and 106 letters make a 107-character
// Unix path, which passes, while 107 letters make 108 and fail; priority 65535 fits a u16 and
// 65536 does not. A bare 12345 is accepted as the md5 password but refused as a server's password,
// where it must be quoted. When several top-level keys are missing, the one reported is the first
// of listening_address, servers, authentication.
INSTANTIATE_TEST_SUITE_P(
    Table, OldFormat,
    ::testing::Values(
        OldCase{"listening_address: '0.0.0.0:8080'\nservers: []\nauthentication: {method: trust}\n", ""},
        OldCase{"listening_address: x\nservers:\nauthentication: {method: trust}\n", ""},
        OldCase{old_file(server_text), ""}, OldCase{old_file(server_text, "{method: MD5, password: secret}"), ""},
        OldCase{old_file(server_text, "{method: md5, password: 12345}"), ""},
        OldCase{old_file(server_text, "{method: scram-sha-256}"), "Unknown authentication method scram-sha-256"},
        OldCase{old_file(server_text, "{method: trust, password: x}"), "invalid length 2, expected 1 element in map"},
        OldCase{old_file(server_text, "{method: md5}"), "missing field `password`"},
        OldCase{old_file(server_text, "{method: md5, secret: x}"), "unknown field `secret`, expected `password`"},
        OldCase{old_file(server_text, "{method: md5, password: x, more: 1}"),
                "invalid length 3, expected 2 elements in map"},
        OldCase{old_file(server_text, "{kind: trust}"), "unknown field `kind`, expected `method`"},
        OldCase{old_file(server_text, "{}"), "missing field `method`"},
        OldCase{old_file(server_text, "[trust]"), "invalid type: sequence, expected credentials string"},
        OldCase{old_file("  - backends: {initial: 1, min: 1, max: 2}\n    address: {Tcp: '127.0.0.1:5432'}\n"
                         "    username: u\n"),
                "missing field `interval`"},
        OldCase{old_file("  - address: {Tcp: '127.0.0.1:5432'}\n    username: u\n    interval: ~\n"),
                "missing field `backends`"},
        OldCase{old_file("  - backends: {initial: 1, min: 1, max: 2}\n    interval: ~\n"), "missing field `address`"},
        OldCase{old_file(server_text, "{method: trust}", "relay_mode: LoadBalancer\n"),
                "unknown variant `LoadBalancer`, expected `Smart` or `Session`"},
        OldCase{old_file(server_text + "    password: 12345\n"), "invalid type: integer `12345`, expected a string"},
        OldCase{old_file(server_text + "    password: '12345'\n"), ""},
        OldCase{old_file(server_text + "    stand_by: [{address: !Unix '/" + std::string(106, 's') +
                         "', priority: 65535}]\n"),
                ""},
        OldCase{old_file(server_text + "    stand_by: [{address: {Unix: '/" + std::string(107, 's') + "'}}]\n"),
                "Address is too long: 108 > 107"},
        OldCase{old_file(server_text + "    stand_by: [{address: {Tcp: '127.0.0.1:1'}, priority: 65536}]\n"),
                "invalid value: integer `65536`, expected u16"},
        OldCase{old_file(server_text, "{method: trust}", "arena: {chunk_size: 65536, chunks_count: 2}\n"), ""},
        OldCase{"listening_address: x\n", "missing field `servers`"},
        OldCase{"{}", "missing field `listening_address`"},
        OldCase{"listening_address: x\nservers: []\n", "missing field `authentication`"}));

TEST(LoadConfig, OldLayoutGivesTheUpgradeNotice) {
    testing::internal::CaptureStderr();
    auto config = load_config(old_file(server_text));
    // The capture is ended before any fatal assertion: a return with it still active would make
    // the next CaptureStderr abort, since googletest allows one stderr capture at a time.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::OldFormat);
    EXPECT_EQ(config.error().version(), "1.5.1");
    // The spaces before the line breaks are part of the expected text, and the whole example
    // configuration follows it.
    EXPECT_EQ(config.error().message(),
              "Old configuration file format detected (possibly 1.5.1). Please upgrade the configuration file! \n"
              "Here is an actual example configuration: \n" +
                  std::string(EXAMPLE_CONFIG));
    EXPECT_EQ(err, "");
}

// The caller gets the error of the current layout, which misses `server`, while the old layout's
// complaint about `servers` goes to stderr alone.
TEST(LoadConfig, NeitherLayoutWritesTheOldError) {
    testing::internal::CaptureStderr();
    auto config = load_config("listening_address: x\n");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(config);
    EXPECT_EQ(errors::chain_text(config.error()),
              "Can't parse config file\nCaused by:\n  -> missing field `server` at line 1 column 1");
    EXPECT_EQ(err, "missing field `servers` at line 1 column 1\n");

    // The sequence is never closed, so this is not YAML at all, and nothing about the old layout
    // may be written.
    testing::internal::CaptureStderr();
    auto syntax = load_config("a: [1\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(syntax.error().kind(), ConfigError::Kind::ParseConfig);

    // The extra text repeats the top-level servers key. That counts as a parse error like the one
    // above, so stderr stays empty here too.
    testing::internal::CaptureStderr();
    auto repeated = load_config(old_file(server_text, "{method: trust}", "servers: []\n"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(repeated.error().kind(), ConfigError::Kind::ParseConfig);

    // An empty mapping is valid YAML, so the old layout is tried and its first missing key is
    // reported.
    testing::internal::CaptureStderr();
    auto empty_mapping = load_config("{}");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "missing field `listening_address` at line 1 column 1\n");
    EXPECT_EQ(empty_mapping.error().kind(), ConfigError::Kind::ParseConfig);
}

TEST(LoadConfig, CurrentLayoutWinsOverOldKeys) {
    auto config = load_config(old_file(server_text) +
                              "server:\n  address: {Unix: /s}\n  connections:\n"
                              "    - {username: u, backends: {initial: 1, min: 1, max: 2}}\n");
    ASSERT_TRUE(config) << errors::chain_text(config.error());
}

}  // namespace
}  // namespace tyrn::config
