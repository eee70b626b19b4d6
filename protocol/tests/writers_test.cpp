/*
 * Checks the exact bytes that the message writers produce for backend messages, simple and
 * extended queries and startup. Most writers advance a Cursor over a fixed region and return the
 * size of the message, or an error when the region is too short. What fits is still written in
 * that case, so several tests repeat a call with too little room. A length field counts itself but
 * not the type byte before it; the startup message has no type byte, so its length is its full
 * size.
 */
#include "protocol/writers.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asio_support.hpp"

namespace {

using namespace std::string_literals;
using protocol_tests::bytes;
using protocol_tests::text;

// The cursor starts at 2, so the frame must land behind the bytes already there and end at 2 + 13
// = 15. The length field holds 12, 1234 is 04 D2 in hex, and -1 becomes four FF bytes.
TEST(WriteBackendKeyData, ThirteenBytes) {
    std::vector<std::byte> buffer(20);
    protocol::Cursor cursor(buffer, 2);
    EXPECT_EQ(protocol::write_backend_key_data(1234, -1, cursor).value(), 13U);
    EXPECT_EQ(cursor.position(), 15U);
    EXPECT_EQ(text(std::span(buffer).subspan(2, 13)), "K\0\0\0\x0C\0\0\x04\xD2\xFF\xFF\xFF\xFF"s);
}

struct QueryCase {
    std::string query;
    std::size_t region;
    std::string written;  // the bytes in the region afterwards
    std::string result;   // the size or the error text
};

class WriteQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(WriteQuery, WritesTheFrameOrWhatFits) {
    const auto& c = GetParam();
    std::vector<std::byte> region(c.region);
    const auto written = protocol::write_query_message(region, c.query);
    // Folds success and failure into one string, so a single table column can hold either the size
    // or the error text.
    EXPECT_EQ(written ? std::to_string(*written) : written.error().message(), c.result);
    // Compares as many bytes as the case lists; what lies behind them in the region is not looked
    // at.
    EXPECT_EQ(text(std::span(region).first(c.written.size())), c.written);
}

// ROLLBACK gives the length 4 + 8 + 1 = 13 and 14 bytes in all, and a query that already ends in
// NUL gets no second one. The two-byte character in the fourth case is replaced by a single '.',
// and the length is counted after that: 4 + 13 + 1 = 18. An empty query needs 6 bytes, so with 5
// the header is written and the closing NUL fails.
INSTANTIATE_TEST_SUITE_P(Queries, WriteQuery,
                         ::testing::Values(QueryCase{"ROLLBACK", 14, "Q\0\0\0\x0DROLLBACK\0"s, "14"},
                                           QueryCase{"ROLLBACK\0"s, 14, "Q\0\0\0\x0DROLLBACK\0"s, "14"},
                                           QueryCase{"ROLLBACK", 10, "Q\0\0\0\x0DROLL"s,
                                                     "failed to write whole buffer"},
                                           QueryCase{"SELECT 'caf\xC3\xA9'", 20, "Q\0\0\0\x12SELECT 'caf.'\0"s, "19"},
                                           QueryCase{"", 5, "Q\0\0\0\x05"s, "failed to write whole buffer"}));

// Covers a value given as plain text, which gets its NUL from the writer, and one that already
// carries it. Both must end in exactly one NUL.
TEST(WriteParameterStatus, TextAndReceivedValues) {
    std::vector<std::byte> buffer(64);
    protocol::Cursor cursor(buffer);
    // The two texts take 16 and 5 bytes with their NULs. With the length field that makes 25, and
    // 26 with the type byte.
    EXPECT_EQ(protocol::write_parameter_status("client_encoding", "UTF8", cursor).value(), 26U);
    const std::string received = "16.2\0"s;
    const auto value = *c_strings::CStr::from_bytes_with_nul(bytes(received));
    EXPECT_EQ(protocol::write_parameter_status("server_version", value, cursor).value(), 25U);
    // Both messages stand back to back, as they share one cursor. The literals are split because
    // an escape takes in the digits after it: "\x19c" would run on into the 'c', and "\0" followed
    // by "16" would be read as an octal number.
    EXPECT_EQ(text(cursor.written()),
              "S\0\0\0\x19"
              "client_encoding\0UTF8\0"s +
                  "S\0\0\0\x18"
                  "server_version\0"
                  "16.2\0"s);

    std::vector<std::byte> small(10);
    protocol::Cursor short_cursor(small);
    EXPECT_EQ(protocol::write_parameter_status("client_encoding", "UTF8", short_cursor).error().message(),
              "failed to write whole buffer");
    // A failed write is not rolled back: the cursor stands at the end of the region, behind a
    // cut-off message.
    EXPECT_EQ(short_cursor.position(), 10U);
}

struct AuthenticationCase {
    std::string name;
    protocol::Authentication request;
    std::string written;
};

class WriteAuthentication : public ::testing::TestWithParam<AuthenticationCase> {};

const std::string salt = "\x01\x02\x03\x04";
const std::string server_first = "r=abc,s=xyz,i=4096";

// Runs each request through both overloads, one taking the region itself and the other a cursor.
TEST_P(WriteAuthentication, WritesCodeAndPayload) {
    const auto& c = GetParam();
    // The region has exactly the expected size, so a writer that put out even one byte more would
    // fail here.
    std::vector<std::byte> region(c.written.size());
    EXPECT_EQ(protocol::write_authentication(c.request, region).value(), c.written.size());
    EXPECT_EQ(text(region), c.written);

    std::vector<std::byte> short_region(c.written.size() - 1);
    protocol::Cursor cursor(short_region);
    EXPECT_EQ(protocol::write_authentication(c.request, cursor).error().message(), "failed to write whole buffer");
    // With the last byte missing, everything before it must still be there, so the writer may not
    // check the total size up front and leave the region untouched.
    EXPECT_EQ(text(short_region), c.written.substr(0, c.written.size() - 1));
}

// SaslTwoNames adds up to 4 for the length, 4 for the code, 14 and 19 for the names with their
// NULs and 1 for the NUL closing the list: 42, or 2A in hex. That last NUL is needed without names
// too. The SaslContinue and SaslFinal data runs to the end of the message and gets no NUL.
INSTANTIATE_TEST_SUITE_P(
    Requests, WriteAuthentication,
    ::testing::Values(AuthenticationCase{"Ok", protocol::auth::Ok{}, "R\0\0\0\x08\0\0\0\0"s},
                      AuthenticationCase{"Cleartext", protocol::auth::CleartextPassword{}, "R\0\0\0\x08\0\0\0\x03"s},
                      AuthenticationCase{"Md5", protocol::auth::MD5Password{bytes(salt)},
                                         "R\0\0\0\x0C\0\0\0\x05\x01\x02\x03\x04"s},
                      AuthenticationCase{"SaslTwoNames",
                                         protocol::auth::SASL{{c_strings::CStr::from_literal("SCRAM-SHA-256"),
                                                               c_strings::to_c_string("SCRAM-SHA-256-PLUS")}},
                                         "R\0\0\0\x2A\0\0\0\x0ASCRAM-SHA-256\0SCRAM-SHA-256-PLUS\0\0"s},
                      AuthenticationCase{"SaslNoNames", protocol::auth::SASL{}, "R\0\0\0\x09\0\0\0\x0A\0"s},
                      AuthenticationCase{"SaslContinue", protocol::auth::SASLContinue{bytes(server_first)},
                                         "R\0\0\0\x1A\0\0\0\x0B"s + server_first},
                      AuthenticationCase{"SaslFinal", protocol::auth::SASLFinal{std::vector<std::byte>{std::byte{'v'}}},
                                         "R\0\0\0\x09\0\0\0\x0Cv"s}),
    [](const auto& info) { return info.param.name; });

// The length and the version take 4 bytes each, "user" 5 and "u" 2 with their NULs, and the
// closing NUL 1: 16 in all. The version is 3.0, with the major number in the upper two bytes.
TEST(StartupMessage, BuildsLengthVersionAndParameters) {
    std::vector<std::byte> buffer(64);
    auto builder = protocol::StartupMessageBuilder::start(buffer);
    ASSERT_TRUE(builder.has_value());
    ASSERT_TRUE(builder->add_parameter("user", c_strings::CStr::from_literal("u")).has_value());
    EXPECT_EQ(builder->finish_startup_message().value(), 16U);
    EXPECT_EQ(text(std::span(buffer).first(16)), "\0\0\0\x10\0\x03\0\0user\0u\0\0"s);
}

// Passes the name as a CStr instead of plain text. Its NUL must appear once: 8 + 9 + 3 + 1 = 21.
TEST(StartupMessage, NamesAsCStringsAreCopied) {
    std::vector<std::byte> buffer(64);
    auto builder = protocol::StartupMessageBuilder::start(buffer);
    ASSERT_TRUE(builder->add_parameter(c_strings::CStr::from_literal("database"), c_strings::CStr::from_literal("db")));
    EXPECT_EQ(builder->finish_startup_message().value(), 21U);
    EXPECT_EQ(text(std::span(buffer).first(21)), "\0\0\0\x15\0\x03\0\0database\0db\0\0"s);
}

TEST(StartupMessage, ShortBuffers) {
    std::vector<std::byte> seven(7);
    EXPECT_EQ(protocol::StartupMessageBuilder::start(seven).error().message(), "Buffer is too short: 7 < 8");
    // A buffer too short for the fixed part is reported as invalid data with its own text, unlike
    // the later writes that run out of room.
    EXPECT_EQ(protocol::StartupMessageBuilder::start(seven).error().kind(), errors::IoError::Kind::InvalidData);

    // Filled up to the byte before the closing NUL.
    std::vector<std::byte> exact(15, std::byte{0x77});
    // The fixed part and the parameter take 8 + 7 = 15 bytes, so adding it succeeds and just the
    // closing NUL has no room.
    auto builder = protocol::StartupMessageBuilder::start(exact);
    ASSERT_TRUE(builder->add_parameter("user", c_strings::CStr::from_literal("u")).has_value());
    const auto finished = builder->finish_startup_message();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message(), "failed to write whole buffer");
    // The 0x77 filling makes untouched bytes visible; in a zeroed buffer, an unwritten length
    // could not be told from zeros written there.
    EXPECT_EQ(text(std::span(exact).first(4)), "\x77\x77\x77\x77");  // length left unwritten

    std::vector<std::byte> tiny(10);
    auto cut = protocol::StartupMessageBuilder::start(tiny);
    // After the 8 fixed bytes 2 are left, too few for the name, so the failure comes from
    // add_parameter and not from finishing.
    EXPECT_EQ(cut->add_parameter("user", c_strings::CStr::from_literal("u")).error().message(),
              "failed to write whole buffer");
}

// The extended-protocol messages, each written after two bytes already in
// the buffer, with the bytes a server expects.
struct ExtendedCase {
    std::string name;
    // A callable and not ready-made bytes, because the test runs each case twice with different
    // cursors.
    std::function<protocol::Written(protocol::Cursor&)> write;
    std::string expected;
};

class WriteExtended : public ::testing::TestWithParam<ExtendedCase> {};

TEST_P(WriteExtended, WritesTypeLengthAndBody) {
    const auto& c = GetParam();
    std::vector<std::byte> buffer(64);
    protocol::Cursor cursor(buffer, 2);
    EXPECT_EQ(c.write(cursor).value(), c.expected.size());
    // The position has to move by the same number of bytes as the returned size, or a following
    // message would leave a gap or overwrite this one.
    EXPECT_EQ(cursor.position(), 2 + c.expected.size());
    EXPECT_EQ(text(std::span(buffer).subspan(2, c.expected.size())), c.expected);
    // One byte short: what fits is written and the call fails.
    std::vector<std::byte> short_buffer(c.expected.size() - 1);
    // This cursor starts at 0, so the room is exactly one byte less than the message needs.
    protocol::Cursor short_cursor(short_buffer);
    EXPECT_EQ(c.write(short_cursor).error().message(), "failed to write whole buffer");
}

// Kept at namespace scope so that the lambda in ParseWithTypes can use it without a capture.
const std::int32_t two_types[] = {23, 25};

// An empty name is still written as a lone NUL. In BindUnnamedPortal the six zero bytes at the end
// are three empty counts: parameter formats, parameters and result formats. ParseWithTypes has the
// length 4 + 1 + 10 + 2 + 8 = 25, with 23 and 25 as 17 and 19 in hex. The row limit 258 is written
// as 00 00 01 02, which would expose a wrong byte order. Sync and Terminate have no body, so their
// length is 4.
INSTANTIATE_TEST_SUITE_P(
    Messages, WriteExtended,
    ::testing::Values(
        ExtendedCase{"ParseNamed", [](auto& s) { return protocol::write_parse("s0", "select 1;", {}, s); },
                     "P\0\0\0\x13s0\0select 1;\0\0\0"s},
        ExtendedCase{"ParseWithTypes", [](auto& s) { return protocol::write_parse("", "select $1", two_types, s); },
                     "P\0\0\0\x19\0select $1\0\0\x02\0\0\0\x17\0\0\0\x19"s},
        ExtendedCase{"BindUnnamedPortal", [](auto& s) { return protocol::write_bind("", "s0", s); },
                     "B\0\0\0\x0E\0s0\0\0\0\0\0\0\0"s},
        ExtendedCase{"DescribeStatement",
                     [](auto& s) { return protocol::write_describe(protocol::DescribeTarget::Statement, "s0", s); },
                     "D\0\0\0\x08Ss0\0"s},
        ExtendedCase{"DescribePortal",
                     [](auto& s) { return protocol::write_describe(protocol::DescribeTarget::Portal, "", s); },
                     "D\0\0\0\x06P\0"s},
        ExtendedCase{"ExecuteNoLimit", [](auto& s) { return protocol::write_execute("", 0, s); },
                     "E\0\0\0\x09\0\0\0\0\0"s},
        ExtendedCase{"ExecuteLimited", [](auto& s) { return protocol::write_execute("p", 258, s); },
                     "E\0\0\0\x0Ap\0\0\0\x01\x02"s},
        ExtendedCase{"CloseStatement",
                     [](auto& s) { return protocol::write_close(protocol::DescribeTarget::Statement, "s0", s); },
                     "C\0\0\0\x08Ss0\0"s},
        ExtendedCase{"Sync", [](auto& s) { return protocol::write_sync(s); }, "S\0\0\0\x04"s},
        ExtendedCase{"Terminate", [](auto& s) { return protocol::write_terminate(s); }, "X\0\0\0\x04"s}),
    [](const auto& info) { return info.param.name; });

}  // namespace
