/*
 * Runs the parsers for single message bodies on literal byte strings and compares the parsed
 * values or the full error text. Most tests are tables of a body and its expected text, with small
 * helpers that drain the column and startup parameter readers into lists of strings. Parsed values
 * can point into the body they came from, so a body is kept alive for as long as its result is
 * used. Tests that care about logging use a fixture that captures it from before the first call.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asio_support.hpp"
#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "protocol/cancel_key.hpp"
#include "protocol/data_row.hpp"
#include "protocol/md5.hpp"
#include "protocol/notice_body.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/parse_authentication.hpp"
#include "protocol/sasl_initial_response.hpp"
#include "protocol/startup_parameters.hpp"

namespace {

using namespace std::string_literals;
using protocol_tests::bytes;
using protocol_tests::text;

// gtest builds a new fixture object for each test, so captured lines do not carry over. The name
// hides logging::LogCapture inside the class, which is why the member below spells out the
// namespace.
class LogCapture : public ::testing::Test {
protected:
    // Must stay above `sink`, which is initialized from it. Capturing from Debug up makes a check
    // for an empty log cover the quieter levels too.
    logging::LogCapture log_{logging::Level::Debug};
    const std::shared_ptr<logging::MemorySink>& sink = log_.sink();
};

struct AuthCase {
    std::string name;
    // Starts with the four-byte big-endian request code; what follows depends on that code.
    std::string body;
    std::string shown;  // debug text of the request, or the error chain
};

class ParseAuthentication : public ::testing::TestWithParam<AuthCase> {};

TEST_P(ParseAuthentication, GivesRequestOrError) {
    const auto& c = GetParam();
    // The result may point into c.body, which belongs to the test parameter and outlives this
    // test.
    const auto parsed = protocol::parse_authentication(bytes(c.body));
    EXPECT_EQ(parsed ? protocol::debug_text(*parsed) : errors::chain_text(parsed.error()), c.shown);
}

// Bytes beyond what a request needs are ignored, as with the fifth byte after an MD5 salt. A SASL
// list ends with an empty name, so a name's own zero byte is not enough: "SCRAM-SHA-256\0" is
// unterminated, while a lone zero byte is a valid empty list. The code is signed, so four 0xFF
// bytes are reported as -1. "ab" stands in its own literal because a and b are hex digits and
// would be drawn into the \x0B escape.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseAuthentication,
    ::testing::Values(AuthCase{"Ok", "\0\0\0\0"s, "Ok"}, AuthCase{"OkIgnoresTrailingBytes", "\0\0\0\0xyz"s, "Ok"},
                      AuthCase{"Kerberos", "\0\0\0\2"s, "KerberosV5"},
                      AuthCase{"Cleartext", "\0\0\0\3"s, "CleartextPassword"},
                      AuthCase{"Scm", "\0\0\0\6"s, "SCMCredential"}, AuthCase{"Gss", "\0\0\0\7"s, "GSS"},
                      AuthCase{"Sspi", "\0\0\0\x09"s, "SSPI"},
                      AuthCase{"GssContinue", "\0\0\0\x08\x05"s, "GSSContinue { data: [5] }"},
                      AuthCase{"ShortCode", "\0\0\0"s,
                               "Reading kind I/O\nCaused by:\n  -> failed to fill whole buffer"},
                      AuthCase{"Md5ShortSalt", "\0\0\0\5abc"s, "Can't fetch another 4 bytes from a given buffer"},
                      AuthCase{"Md5", "\0\0\0\5\1\2\3\4\5"s, "MD5Password { salt: [1, 2, 3, 4] }"},
                      AuthCase{"Sasl", "\0\0\0\x0ASCRAM-SHA-256\0\0"s, "SASL { names: [\"SCRAM-SHA-256\"] }"},
                      AuthCase{"SaslTwo", "\0\0\0\x0ASCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0ignored"s,
                               "SASL { names: [\"SCRAM-SHA-256-PLUS\", \"SCRAM-SHA-256\"] }"},
                      AuthCase{"SaslUnterminated", "\0\0\0\x0ASCRAM-SHA-256\0"s,
                               "Unterminated name of a SASL authentication mechanism"},
                      AuthCase{"SaslEmpty", "\0\0\0\x0A\0"s, "SASL { names: [] }"},
                      AuthCase{"SaslNothing", "\0\0\0\x0A"s, "Unterminated name of a SASL authentication mechanism"},
                      AuthCase{"SaslContinue",
                               "\0\0\0\x0B"
                               "ab"s,
                               "SASLContinue { data: [97, 98] }"},
                      AuthCase{"SaslFinalEmpty", "\0\0\0\x0C"s, "SASLFinal { additional_data: [] }"},
                      AuthCase{"Code1", "\0\0\0\1"s, "Unknown authentication kind 1"},
                      AuthCase{"Code4", "\0\0\0\4"s, "Unknown authentication kind 4"},
                      AuthCase{"Code13", "\0\0\0\x0D"s, "Unknown authentication kind 13"},
                      AuthCase{"CodeMinusOne", "\xFF\xFF\xFF\xFF"s, "Unknown authentication kind -1"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseAuthentication, SaslNamesKeepTheirNulAndIntoOwnedCopies) {
    // A named string, because the parsed names point into it and are compared with the copies
    // further down.
    const std::string body = "\0\0\0\x0ASCRAM-SHA-256\0\0"s;
    const auto parsed = protocol::parse_authentication(bytes(body));
    const auto& sasl = std::get<protocol::auth::SASL>(*parsed);
    ASSERT_EQ(sasl.names.size(), 1U);
    // Thirteen characters and the terminating zero.
    EXPECT_EQ(sasl.names[0].view().size_with_nul(), 14U);
    EXPECT_FALSE(sasl.names[0].is_owned());

    // Leaves `parsed` usable, so the two sets of names can be compared side by side.
    const auto owned = protocol::into_owned(*parsed);
    const auto& owned_name = std::get<protocol::auth::SASL>(owned).names[0];
    EXPECT_TRUE(owned_name.is_owned());
    EXPECT_EQ(owned_name.view().text(), "SCRAM-SHA-256");
    // Equal text at a different address shows that the bytes were copied.
    EXPECT_NE(owned_name.view().bytes_with_nul().data(), sasl.names[0].view().bytes_with_nul().data());
}

using CancellationKey = LogCapture;

// Both halves are big-endian signed 32-bit values: 0x04D2 is 1234 and four 0xFF bytes are -1. One
// byte too few or too many gives no key and one error line.
TEST_F(CancellationKey, ExactlyEightBytes) {
    EXPECT_EQ(protocol::parse_cancellation_key(bytes("\0\0\x04\xD2\xFF\xFF\xFF\xFF"s)),
              (protocol::CancelKey{1234, -1}));
    EXPECT_EQ(protocol::parse_cancellation_key(bytes("1234567")), std::nullopt);
    EXPECT_EQ(protocol::parse_cancellation_key(bytes("123456789")), std::nullopt);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                                 "[ERROR] [protocol::cancellation] Body size unexpected: provided 7, expected 8\n",
                                 "[ERROR] [protocol::cancellation] Body size unexpected: provided 9, expected 8\n"}));
}

TEST(ParameterStatus, NameAndValueKeepTheirNul) {
    // Split into two literals because \0 followed by "16" would be read as the single octal escape
    // \016.
    const std::string body =
        "server_version\0"
        "16.2\0"s;
    const auto parsed = protocol::parse_parameter_status(bytes(body));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name.size_with_nul(), 15U);
    EXPECT_EQ(parsed->value.size_with_nul(), 5U);
    EXPECT_EQ(parsed->value.text(), "16.2");

    // The name is complete here, so the error can quote it. The next check shows that quotes, tabs
    // and control characters in the name are escaped, and the last that without any zero byte the
    // name itself is at fault.
    EXPECT_EQ(protocol::parse_parameter_status(bytes("server_version\0"
                                                     "16.2"s))
                  .error()
                  .message(),
              "Can't find a terminating (zero) character for the parameter \"server_version\" value");
    EXPECT_EQ(protocol::parse_parameter_status(bytes("a\"b\t\x01\0v"s)).error().message(),
              "Can't find a terminating (zero) character for the parameter \"a\\\"b\\t\\x01\" value");
    EXPECT_EQ(protocol::parse_parameter_status(bytes("server_version")).error().message(),
              "Can't find a terminating (zero) character for the parameter name");
}

// Reads every column: "NULL", the value in brackets, "end", or the error chain.
std::vector<std::string> columns(std::string_view body) {
    std::vector<std::string> seen;
    // The column count is read here, so a missing or negative count fails before any column and is
    // the only entry returned.
    auto reader = protocol::DataRowReader::create(bytes(body));
    if (!reader) {
        return {errors::chain_text(reader.error())};
    }
    while (true) {
        auto column = reader->next_data_row_column();
        // Three layers are peeled off in turn: the read may fail, it may find no further column,
        // and a column found may be NULL. Only a column that is not NULL has a value to
        // dereference.
        if (!column) {
            seen.push_back(errors::chain_text(column.error()));
            return seen;
        }
        if (!*column) {
            seen.push_back("end");
            return seen;
        }
        seen.push_back((*column)->is_null() ? "NULL" : "[" + text(*(*column)->value) + "]");
    }
}

// A body is a two-byte column count followed by a four-byte length and the value for each column.
// Length -1 means NULL, 0 an empty value, and other negative lengths are refused. Columns are
// numbered from 0 in errors, so in the row claiming 9 bytes with 3 left, "[t]" is column #0 and
// the fault is in #1. With a count of 0 the bytes after it are not looked at.
TEST(DataRow, ColumnsOneByOne) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"\0\1\xFF\xFF\xFF\xFF"s, {"NULL", "end"}},
        {"\0\1\0\0\0\0"s, {"[]", "end"}},
        {"\0\2\0\0\0\1t\xFF\xFF\xFF\xFF"s, {"[t]", "NULL", "end"}},
        {"\0\0extra"s, {"end"}},
        {"\xFF\xFF"s, {"Invalid columns count -1"}},
        {"\0"s, {"Unable to read the amount of columns\nCaused by:\n  -> failed to fill whole buffer"}},
        {"\0\2\0\0\0\1t\0\0"s,
         {"[t]", "Unable to read the length of a column #1\nCaused by:\n  -> failed to fill whole buffer"}},
        {"\0\1\xFF\xFF\xFF\xFE"s,
         {"Invalid column value length -2 of a column #0\nCaused by:\n  -> out of range integral type conversion attempted"}},
        // A length past the end of the body is refused instead of read.
        {"\0\2\0\0\0\1t\0\0\0\x09"
         "abc"s,
         {"[t]", "Column value length 9 of a column #1 exceeds the 3 bytes left in the row"}},
        {"\0\1\x7F\xFF\xFF\xFF"s,
         {"Column value length 2147483647 of a column #0 exceeds the 0 bytes left in the row"}},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(columns(body), expected) << protocol_tests::text(bytes(body)).size();
    }
}

using Notice = LogCapture;

// Each field is an id byte and zero-terminated text, and an empty id ends the list. An unreadable
// field is printed as an error and ends the output, so "last" after the bogus severity does not
// appear. An unknown 'S' is dropped when 'V' is valid, in either order; if both are bogus, one
// error is shown. A missing final zero is accepted once the last field is complete, as in
// "Mdone\0".
TEST_F(Notice, FieldsOnePerLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"SNOTICE\0VNOTICE\0C00000\0Mhello\0WPL/pgSQL function inline_code_block line 1 at RAISE\0\0"s,
         "Severity: NOTICE\nSeverity: NOTICE\nSql code: 00000\nhello\nContext: PL/pgSQL function inline_code_block line "
         "1 at RAISE"},
        {"Mfirst\0Sbogus\0Mlast\0\0"s, "first\n[Invalid error field: Unknown severity message: \"bogus\"]"},
        // A server with translated messages: the untranslated 'V' stands in for 'S'.
        {"S\xd0\x97\xd0\x90\xd0\x9c\xd0\x95\xd0\xa7\xd0\x90\xd0\x9d\xd0\x98\xd0\x95\0VNOTICE\0C00000\0Mhello\0\0"s,
         "Severity: NOTICE\nSql code: 00000\nhello"},
        {"VNOTICE\0SHINWEIS\0Mhello\0\0"s, "Severity: NOTICE\nhello"},
        {"Sbogus\0Vbogus\0Mhello\0\0"s, "[Invalid error field: Unknown severity message: \"bogus\"]"},
        {"Mno end"s, "[Invalid error field: Termination zero byte not found (field id 'M')]"},
        {"Mdone\0"s, "done"},
    };
    for (const auto& [body, shown] : cases) {
        EXPECT_EQ(fmt::format("{}", protocol::NoticeBody{bytes(body)}), shown);
    }
    // Broken fields are reported in the text alone; none of the bodies above may log anything.
    EXPECT_TRUE(sink->lines().empty());
}

// The two bytes "xy" after the terminator do not change the text, but their number is logged.
TEST_F(Notice, BytesAfterTheTerminatorAreLogged) {
    EXPECT_EQ(protocol::display_text(protocol::NoticeBody{bytes("Mhi\0\0xy"s)}), "hi");
    EXPECT_EQ(sink->lines(),
              std::vector<std::string>{"[WARN] [protocol::notice] Terminator message detected, but notice "
                                       "response contains additional 2 byte(s)\n"});
}

// Drains the scanner into "name=value" strings, closed by "end" or the error message. The zero
// bytes of both parts are kept, so the expected strings contain them.
std::vector<std::string> scan(std::string_view part) {
    std::vector<std::string> seen;
    auto parameters = protocol::scan_startup_parameters(bytes(part));
    // The bound stops a scanner that would never report an end; the longest case needs three
    // rounds.
    for (int i = 0; i < 10; ++i) {
        const auto next = parameters.next();
        if (!next) {
            seen.push_back(next.error().message());
            return seen;
        }
        if (!*next) {
            seen.push_back("end");
            return seen;
        }
        seen.push_back(text((*next)->name.bytes_with_nul()) + "=" + text((*next)->value.bytes_with_nul()));
    }
    return seen;
}

// An empty name ends the list, and "junk" after it is ignored. Without it the complete pairs are
// still handed out before the error: "user\0alice\0" gives its pair first, while "user\0alice"
// gives none because the value is not terminated.
TEST(StartupParameters, PairsUntilTheTerminator) {
    const std::string unexpected = "Buffer ended before all the options were consumed.";
    EXPECT_EQ(scan("user\0alice\0\0"s), (std::vector<std::string>{"user\0=alice\0"s, "end"}));
    EXPECT_EQ(scan("user\0alice\0database\0db\0\0junk"s),
              (std::vector<std::string>{"user\0=alice\0"s, "database\0=db\0"s, "end"}));
    EXPECT_EQ(scan("user\0alice"s), (std::vector<std::string>{unexpected}));
    EXPECT_EQ(scan("user"s), (std::vector<std::string>{unexpected}));
    EXPECT_EQ(scan("user\0alice\0"s), (std::vector<std::string>{"user\0=alice\0"s, unexpected}));
    EXPECT_EQ(scan(""), (std::vector<std::string>{unexpected}));
    EXPECT_EQ(protocol::UnexpectedEnd{}.debug_text(), "UnexpectedEnd");
}

// The mechanism name is followed by a four-byte length, where -1 means no response at all and -2
// is refused. The length decides how much is taken: 5 out of "n,,n=x,r=y" gives "n,,n=", and 5
// with only "abc" left is an error.
TEST(SaslInitialResponse, MechanismAndResponse) {
    const std::pair<std::string, std::string> cases[] = {
        {"SCRAM-SHA-256\0\xFF\xFF\xFF\xFF"s, "SCRAM-SHA-256 none"},
        {"SCRAM-SHA-256\0\0\0\0\x05n,,n=x,r=y"s, "SCRAM-SHA-256 [n,,n=]"},
        {"SCRAM-SHA-256\0\0\0\0\x05"
         "abc"s,
         "Initial response too short: expected 5 bytes, but got 3 bytes"},
        {"SCRAM-SHA-256\0\xFF\xFF\xFF\xFE"s,
         "Invalid response length -2\nCaused by:\n  -> out of range integral type conversion attempted"},
        {"SCRAM-SHA-256\0\0\0"s,
         "Unable to read the initial response length\nCaused by:\n  -> failed to fill whole buffer"},
        {"SCRAM-SHA-256"s, "Unterminated authentication mechanism name"},
    };
    for (const auto& [body, shown] : cases) {
        const auto parsed = protocol::parse_sasl_initial_response(bytes(body));
        if (!parsed) {
            EXPECT_EQ(errors::chain_text(parsed.error()), shown);
            continue;
        }
        EXPECT_EQ(std::string(parsed->mechanism.text()) + " " +
                      (parsed->response ? "[" + text(*parsed->response) + "]" : "none"),
                  shown);
        // Both bodies that parse name the same mechanism, 13 characters and its zero.
        EXPECT_EQ(parsed->mechanism.size_with_nul(), 14U);
    }
}

TEST(Md5, AnswerAndStoredPrefix) {
    // md5(md5("secret" + "alice") + salt), as PostgreSQL's own client computes it.
    const std::string salt = "\x01\x02\x03\x04";
    const auto answer = protocol::md5_password_hash(c_strings::CStr::from_literal("alice"),
                                                    c_strings::CStr::from_literal("secret"), bytes(salt));
    EXPECT_EQ(answer, "md598a0412b9c31436fc53776e863350083");
    // The prefix "md5" and 32 hex digits.
    EXPECT_EQ(answer.size(), 35U);

    // A bare prefix yields an empty rest, which is distinct from no prefix. The match is
    // case-sensitive, so "MD5abc" is not stripped.
    EXPECT_EQ(protocol::strip_md5_prefix("md5"), std::optional<std::string_view>(""));
    EXPECT_EQ(protocol::strip_md5_prefix("md5abc"), std::optional<std::string_view>("abc"));
    EXPECT_EQ(protocol::strip_md5_prefix("MD5abc"), std::nullopt);
    EXPECT_EQ(protocol::strip_md5_prefix("md"), std::nullopt);
}

}  // namespace
