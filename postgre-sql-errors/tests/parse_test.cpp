/*
 * Checks how raw error bodies become records and how these are printed. A table of bodies runs
 * parse_error_response over accepted and refused input and compares the display text or the error
 * chain; further tests cover leftover bytes, debug layout, single fields in error and notice form,
 * and cloning. Parsed records point into the body, so tests that read their text keep the body in
 * a string that lives long enough.
 */
#include "postgre_sql_errors/parse.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"

namespace {

using namespace std::string_literals;
using postgre_sql_errors::ErrorSeverity;
using postgre_sql_errors::FieldKind;

// The length comes from the view, so NULs inside the text count. The span owns nothing: the text
// must outlive it.
std::span<const std::byte> bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

struct BodyCase {
    std::string name;
    // The field list without the 'E' and the length that write_error_response puts in front: code
    // byte, value and NUL for each field, then one zero byte.
    std::string body;
    // The record's display text, or the error's chain text.
    std::string shown;
    // Decides which of the two texts `shown` holds.
    bool parses;
};

class ErrorResponseBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ErrorResponseBody, ParsesOrFailsAsExpected) {
    const auto& c = GetParam();
    const auto parsed = postgre_sql_errors::parse_error_response(bytes(c.body));
    // Ends the test on a mismatch, because the branches below would compare `shown` with the wrong
    // kind of text. The chain text tells why a body was refused.
    ASSERT_EQ(parsed.has_value(), c.parses) << (parsed ? "" : errors::chain_text(parsed.error()));
    if (parsed) {
        EXPECT_EQ(postgre_sql_errors::display_text(*parsed), c.shown);
    } else {
        EXPECT_EQ(errors::chain_text(parsed.error()), c.shown);
    }
}

// The s suffix keeps the NULs inside a literal; without it the string would end at the first one.
// The cases fix these rules: severity and code are mandatory, the message is not; a later 'V'
// replaces 'S', and an unreadable 'S' is forgiven if a valid 'V' follows; a repeated message
// overwrites the earlier one, while repeated details are kept in order. The last argument turns
// the case name into the test name, so names must be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ErrorResponseBody,
    ::testing::Values(
        BodyCase{"Empty", "", "I/O while parsing a buffer\nCaused by:\n  -> failed to fill whole buffer", false},
        BodyCase{"OnlyTerminator", "\0"s, "Mandatory field `severity` missing", false},
        BodyCase{"NoCode", "SERROR\0\0"s, "Mandatory field `sqlstate_code` missing", false},
        BodyCase{"NoTerminator", "SERROR\0C28P01\0"s,
                 "I/O while parsing a buffer\nCaused by:\n  -> failed to fill whole buffer", false},
        BodyCase{"ValueWithoutNul", "SERROR\0C28P01\0Mhello"s,
                 "Field parsing error\nCaused by:\n  -> Termination zero byte not found (field id 'M')", false},
        BodyCase{"NoMessage", "SERROR\0C28P01\0\0"s, "[ERROR] [28P01] (no message)", true},
        BodyCase{"FullRecord", "SFATAL\0C28P01\0MInvalid password\0Dx\0\0"s,
                 "[FATAL] [28P01] Invalid password\n  - Detail: x", true},
        BodyCase{"VReplacesS", "SERROR\0VFATAL\0C57P01\0Mbye\0\0"s, "[FATAL] [57P01] bye", true},
        BodyCase{"LowerCaseSeverity", "Serror\0C28P01\0\0"s,
                 "Field parsing error\nCaused by:\n  -> Unknown severity message: \"error\"", false},
        BodyCase{"TrailingBlankSeverity", "SERROR \0C28P01\0\0"s,
                 "Field parsing error\nCaused by:\n  -> Unknown severity message: \"ERROR \"", false},
        BodyCase{"InvalidV", "SERROR\0Verror\0C28P01\0\0"s,
                 "Field parsing error\nCaused by:\n  -> Unknown severity message: \"error\"", false},
        BodyCase{"FourCharacterCode", "SERROR\0C2800\0\0"s,
                 "Field parsing error\nCaused by:\n  -> Unknown SQL error code: \"2800\"", false},
        BodyCase{"LowerCaseCode", "SERROR\0C28p01\0\0"s,
                 "Field parsing error\nCaused by:\n  -> Unknown SQL error code: \"28p01\"", false},
        BodyCase{"TwoDetailsAndTwoMessages", "SERROR\0C42601\0Mfirst\0Dd1\0Msecond\0Dd2\0\0"s,
                 "[ERROR] [42601] second\n  - Detail: d1\n  - Detail: d2", true},
        BodyCase{"CustomField", "SERROR\0C42601\0Xabc\0\0"s, "[ERROR] [42601] (no message)\n  - Custom #88 ('X'): abc",
                 true},
        BodyCase{"InvalidUtf8IsReplaced", "SERROR\0C42601\0Mbad \xFF!\0\0"s, "[ERROR] [42601] bad \xEF\xBF\xBD!", true},
        BodyCase{"EveryLabel", "SERROR\0C42P01\0Mm\0Hh\0Pp\0pip\0qiq\0Ww\0ss\0tt\0cc\0dd\0nn\0Ff\0Ll\0Rr\0Oo\0\0"s,
                 "[ERROR] [42P01] m\n  - Hint: h\n  - Position: p\n  - Internal position: ip\n  - Internal query: iq"
                 "\n  - Context: w\n  - Schema: s\n  - Table: t\n  - Column: c\n  - Data type: d\n  - Constraint: n"
                 "\n  - File name: f\n  - Line: l\n  - Routing: r\n  - o",
                 true},
        // A server with translated messages: the localised 'S' is unreadable,
        // the untranslated 'V' that follows gives the severity.
        BodyCase{"LocalisedSWithV", "SFEHLER\0VERROR\0C42P01\0MRelation fehlt\0\0"s, "[ERROR] [42P01] Relation fehlt",
                 true},
        BodyCase{"LocalisedSWithoutV", "SFEHLER\0C42P01\0\0"s,
                 "Field parsing error\nCaused by:\n  -> Unknown severity message: \"FEHLER\"", false},
        BodyCase{"LocalisedSWithInvalidV", "SFEHLER\0Vfehler\0C42P01\0\0"s,
                 "Field parsing error\nCaused by:\n  -> Unknown severity message: \"fehler\"", false}),
    [](const auto& info) { return info.param.name; });

// Compares addresses, not just text, to show that parsing copies nothing.
TEST(ErrorResponse, FieldsAreViewsIntoTheBody) {
    const std::string body = "SERROR\0C28P01\0Mhello\0Dmore\0\0"s;
    const auto parsed = postgre_sql_errors::parse_error_response(bytes(body));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->message.has_value());
    // "SERROR" and "C28P01" take 7 bytes each with their NULs and the code 'M' one more, so the
    // message starts at offset 15.
    EXPECT_EQ(reinterpret_cast<const char*>(parsed->message->bytes_with_nul().data()), body.data() + 15);
    // Five letters and the NUL.
    EXPECT_EQ(parsed->message->size_with_nul(), 6U);
    ASSERT_EQ(parsed->other_fields.size(), 1U);
    EXPECT_EQ(parsed->other_fields[0].kind, FieldKind::Detail);
    EXPECT_EQ(parsed->sqlstate_code,
              postgre_sql_errors::SqlState(
                  postgre_sql_errors::sql_state::InvalidAuthorizationSpecification::InvalidPassword));
}

// Leftover bytes do not make parsing fail; they cause one debug line that gives their number, here
// 3 for "abc".
TEST(ErrorResponse, BytesAfterTheTerminatorAreOnlyLogged) {
    // Must exist before the parse call to catch its output, and at Debug level, since the expected
    // line is a debug message.
    logging::LogCapture capture(logging::Level::Debug);
    const auto& sink = capture.sink();
    // The body is a temporary that ends with this statement, so afterwards the test asks only
    // whether parsing succeeded and reads no text.
    const auto parsed = postgre_sql_errors::parse_error_response(bytes("SERROR\0C28P01\0\0abc"s));
    EXPECT_TRUE(parsed.has_value());
    EXPECT_EQ(sink->lines(),
              std::vector<std::string>{"[DEBUG] [postgre_sql_errors] Terminator byte in error/notice message detected, "
                                       "but 3 bytes still remaining\n"});
}

// Quotes in a value appear escaped in the debug text, and an unknown code such as 'X' is shown by
// its number, 88.
TEST(ErrorResponse, DebugTextIsTheMultiLineLayout) {
    const std::string body = "SFATAL\0C28P01\0MInvalid \"pw\"\0Dx\0Xy\0\0"s;
    const auto parsed = postgre_sql_errors::parse_error_response(bytes(body));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(postgre_sql_errors::debug_text(*parsed),
              "PostgreError {\n"
              "    severity: FATAL,\n"
              "    sqlstate_code: InvalidAuthorizationSpecification(InvalidPassword),\n"
              "    message: Some(\"Invalid \\\"pw\\\"\"),\n"
              "    other_fields: [Detail(\"x\"), Custom { id: 88, data: \"y\" }],\n"
              "}");
    // Covers the empty forms: None for a missing message and [] for no further fields.
    const std::string no_message_body = "SERROR\0C00000\0\0"s;
    const auto no_message = postgre_sql_errors::parse_error_response(bytes(no_message_body));
    EXPECT_EQ(postgre_sql_errors::debug_text(*no_message),
              "PostgreError {\n    severity: ERROR,\n    sqlstate_code: SuccessfulCompletion(SuccessfulCompletion),\n"
              "    message: None,\n    other_fields: [],\n}");
}

// The template argument selects the set of severities. In notice form "ERROR" is refused although
// the error form accepts it, and lower case is refused as well.
TEST(ResponseField, NoticeFormReadsNoticeSeverities) {
    struct Case {
        std::string value;
        std::string shown;  // display text or error text
    };
    const Case cases[] = {
        {"WARNING\0"s, "Severity: WARNING"},
        {"NOTICE\0"s, "Severity: NOTICE"},
        {"DEBUG\0"s, "Severity: DEBUG"},
        {"INFO\0"s, "Severity: INFO"},
        {"LOG\0"s, "Severity: LOG"},
        {"ERROR\0"s, "Unknown severity message: \"ERROR\""},
        {"notice\0"s, "Unknown severity message: \"notice\""},
    };
    for (const auto& c : cases) {
        // A named span is needed because the parser moves it forward.
        std::span<const std::byte> rest = bytes(c.value);
        const auto field = postgre_sql_errors::parse_response_field<postgre_sql_errors::NoticeSeverity>('V', rest);
        EXPECT_EQ(field ? postgre_sql_errors::display_text(*field) : field.error().message(), c.shown);
    }
}

// The code byte is passed separately, so the input starts at the value. Parsing takes "abc" with
// its NUL, 4 of the 10 bytes, and leaves the span at the next code.
TEST(ResponseField, RestMovesPastTheValue) {
    const std::string body = "abc\0Dnext\0"s;
    std::span<const std::byte> rest = bytes(body);
    const auto field = postgre_sql_errors::parse_response_field<ErrorSeverity>('H', rest);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(postgre_sql_errors::display_text(*field), "Hint: abc");
    EXPECT_EQ(postgre_sql_errors::debug_text(*field), "Hint(\"abc\")");
    // What remains is 'D', "next" and a NUL.
    EXPECT_EQ(rest.size(), 6U);
    EXPECT_EQ(static_cast<char>(rest[0]), 'D');
}

// Code 1 has no printable character, so the display text shows its number and a hexadecimal
// escape.
TEST(ResponseField, NonPrintableCodesShowAsCharacterLiterals) {
    const std::string value = "v\0"s;
    std::span<const std::byte> rest = bytes(value);
    const auto field = postgre_sql_errors::parse_response_field<ErrorSeverity>(0x01, rest);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(postgre_sql_errors::display_text(*field), "Custom #1 ('\\u{1}'): v");
}

// Cloning must copy the text and keep the field kind: SourceMessage prints without a label and
// would look different under another kind.
TEST(PostgreError, CloneKeepsEveryFieldAndItsVariant) {
    const std::string body = "SERROR\0C25006\0Mread only\0Osource text\0Ww\0\0"s;
    const auto parsed = postgre_sql_errors::parse_error_response(bytes(body));
    ASSERT_TRUE(parsed.has_value());
    postgre_sql_errors::PostgreError owned = postgre_sql_errors::clone_postgre_error(*parsed);
    ASSERT_EQ(owned.other_fields.size(), 2U);
    EXPECT_EQ(owned.other_fields[0].kind, FieldKind::SourceMessage);
    EXPECT_EQ(owned.other_fields[0].text_value()->text(), "source text");
    // Different addresses prove that the clone has its own copy of the text.
    EXPECT_NE(owned.other_fields[0].text_value()->bytes_with_nul().data(),
              parsed->other_fields[0].text_value()->bytes_with_nul().data());
    EXPECT_EQ(postgre_sql_errors::display_text(owned), postgre_sql_errors::display_text(*parsed));
    EXPECT_EQ(owned.sqlstate_code, postgre_sql_errors::SqlState(
                                       postgre_sql_errors::sql_state::InvalidTransactionState::ReadOnlySqlTransaction));

    // Appends to the clone, so the new hint prints after the fields copied from the body.
    postgre_sql_errors::push_error_field(
        owned, postgre_sql_errors::ErrorField::text(FieldKind::Hint, c_strings::to_c_string("h")));
    EXPECT_EQ(postgre_sql_errors::display_text(owned),
              "[ERROR] [25006] read only\n  - source text\n  - Context: w\n  - Hint: h");

    // Moves the record into the cause, so `owned` is not read after this. The cause's message is
    // the display text of the record.
    const postgre_sql_errors::PostgreErrorCause cause(std::move(owned));
    EXPECT_EQ(cause.message(), "[ERROR] [25006] read only\n  - source text\n  - Context: w\n  - Hint: h");
}

// Formats the record directly through fmt, which must give the display text; with no further
// fields it is a single line.
TEST(PostgreError, InvalidPasswordErrorShowsItsRecord) {
    EXPECT_EQ(fmt::format("{}", postgre_sql_errors::invalid_password_error()), "[FATAL] [28P01] Invalid password");
}

}  // namespace
