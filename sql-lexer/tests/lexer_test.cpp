/*
 * Tests the lexer through repeated sql_lex calls on one SqlLexer, which carries the position from
 * call to call. A table of statements goes through lex_all, which turns each run into a list of
 * kinds and span texts, closed by an error if one occurs. The tests after the table drive the
 * lexer by hand to pin what that list can't show: byte offsets, the position after a token or an
 * error, the extent of a whole match and the error messages.
 */
#include "sql_lexer/lexer.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sql_lexer::SqlLexError;
using sql_lexer::SqlTokenKind;
namespace keyword = sql_lexer::keyword;
using K = SqlTokenKind;
using ErrorKind = SqlLexError::Kind;

// A token as its kind and span text, or the error that ended the lexing.
struct Item {
    // PrintTo reads the alternatives by index, 0 for a token and 1 for an error, so their order
    // matters.
    std::variant<std::pair<SqlTokenKind, std::string>, ErrorKind> value;

    Item(SqlTokenKind kind, std::string text) : value(std::pair(kind, std::move(text))) {}
    // Being implicit, this lets an expected list hold a bare ErrorKind::Unterminated next to
    // braced kind and text pairs.
    Item(ErrorKind error) : value(error) {}  // NOLINT: implicit for readable tables

    friend bool operator==(const Item&, const Item&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages.
// Kinds appear as numbers: the keyword False prints as 133 "false".
void PrintTo(const Item& item, std::ostream* out) {
    if (const auto* token = std::get_if<0>(&item.value)) {
        *out << static_cast<int>(token->first) << ' ' << testing::PrintToString(token->second);
    } else {
        *out << "error " << static_cast<int>(std::get<1>(item.value));
    }
}

// A result has two layers: the outer one tells an error from success, the inner one is empty at
// the end of input. The first error is recorded and stops the run, although the lexer itself could
// go on, so text after an error never shows up in the list.
std::vector<Item> lex_all(std::string_view input) {
    sql_lexer::SqlLexer lexer(input);
    std::vector<Item> items;
    for (;;) {
        const auto result = sql_lex(lexer);
        if (!result) {
            items.emplace_back(result.error().kind());
            return items;
        }
        if (!result->has_value()) {
            return items;
        }
        // The span is copied into a string of its own, so items don't depend on the lifetime of
        // the input.
        items.emplace_back((*result)->kind, std::string((*result)->text(input)));
    }
}

// The input is only a view, so its text must outlive the test run, as string literals do. A view
// made from a plain literal also stops at the first zero byte, so such a case can't contain one.
struct Case {
    std::string_view input;
    std::vector<Item> expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.input)); }

class SqlLex : public testing::TestWithParam<Case> {};

TEST_P(SqlLex, CutsTheStatementIntoTheseTokens) { EXPECT_EQ(lex_all(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Statements, SqlLex,
    testing::Values(
        Case{"SELECT * FROM t WHERE a = 'x''y'",
             {{keyword::Select, "SELECT"},
              {K::Star, "*"},
              {keyword::From, "FROM"},
              {K::Identifier, "t"},
              {keyword::Where, "WHERE"},
              {K::Identifier, "a"},
              {K::Equals, "="},
              {K::StringLiteral, "x''y"}}},
        // Keywords in any letter case; the ones holding a low line never match.
        Case{"Select SELECT TRUE false Unknown",
             {{keyword::Select, "Select"},
              {keyword::Select, "SELECT"},
              {keyword::True, "TRUE"},
              {keyword::False, "false"},
              {keyword::Unknown, "Unknown"}}},
        Case{"current_date session_user", {{K::Identifier, "current_date"}, {K::Identifier, "session_user"}}},
        Case{"UESCAPE uescape", {{K::Identifier, "UESCAPE"}, {K::Identifier, "uescape"}}},
        // Identifiers take characters from U+0100 up, not U+0080 to U+00FF.
        Case{"café", {{K::Identifier, "caf"}, {K::Unrecognized, "é"}}},
        Case{"数据库 𝄞", {{K::Identifier, "数据库"}, {K::Identifier, "𝄞"}}}, Case{"ab#$1", {{K::Identifier, "ab#$1"}}},
        Case{"#a", {{K::Operator, "#"}, {K::Identifier, "a"}}},
        // Numbers.
        Case{"123abc", {{K::IntegerNumber, "123"}, {K::Identifier, "abc"}}},
        Case{"1e", {{K::IntegerNumber, "1"}, {K::Identifier, "e"}}},
        Case{"1e+5e", {{K::RealNumber, "1e+5"}, {K::Identifier, "e"}}},
        Case{"1..2", {{K::DecimalNumber, "1."}, {K::DecimalNumber, ".2"}}},
        Case{"0.0.0", {{K::DecimalNumber, "0.0"}, {K::DecimalNumber, ".0"}}},
        Case{"1.e3 .5E-2", {{K::RealNumber, "1.e3"}, {K::RealNumber, ".5E-2"}}},
        Case{". .. ...", {{K::Dot, "."}, {K::DotDot, ".."}, {K::DotDot, ".."}, {K::Dot, "."}}},
        // Dollar signs.
        Case{"$1", {{K::Parameter, "$1"}}}, Case{"$1$", {{K::Parameter, "$1"}, {K::Unrecognized, "$"}}},
        Case{"$ 1", {{K::Unrecognized, "$ "}, {K::IntegerNumber, "1"}}},
        Case{"$a b", {{K::Unrecognized, "$a "}, {K::Identifier, "b"}}}, Case{"$é", {{K::Unrecognized, "$é"}}},
        Case{"$q$ $$ $q$", {{K::DollarStringLiteral, " $$ "}}},
        Case{"$$x$$$body$y$body$", {{K::DollarStringLiteral, "x"}, {K::DollarStringLiteral, "y"}}},
        Case{"$q$ x", {ErrorKind::Unterminated}}, Case{"$$", {ErrorKind::Unterminated}},
        // Quoted text.
        Case{"E'\\''", {{K::EscapeStringLiteral, "\\'"}}}, Case{"'\\'", {{K::StringLiteral, "\\"}}},
        Case{"N''", {{K::NationalStringLiteral, ""}}},
        Case{"b'01' x'aF9'", {{K::BitStringLiteral, "01"}, {K::HexStringLiteral, "aF9"}}},
        Case{"U&'d\\0061' u&\"a\\\"b\"", {{K::UnicodeStringLiteral, "d\\0061"}, {K::QuotedIdentifier, "a\\\"b"}}},
        Case{"\"Tab\"\"le\" \"a\\\"", {{K::QuotedIdentifier, "Tab\"\"le"}, {K::QuotedIdentifier, "a\\"}}},
        Case{"bx'1'", {{K::Identifier, "bx"}, {K::StringLiteral, "1"}}},
        Case{"B'102'", {ErrorKind::InvalidBinaryDigit}}, Case{"X'1g'", {ErrorKind::InvalidHexDigit}},
        Case{"'abc''", {ErrorKind::Unterminated}}, Case{"E'\\", {ErrorKind::Unterminated}},
        Case{"\"open", {ErrorKind::Unterminated}},
        // Operators.
        Case{"x->>'k'", {{K::Identifier, "x"}, {K::Operator, "->>"}, {K::StringLiteral, "k"}}},
        Case{"<->", {{K::Operator, "<->"}}}, Case{"<-", {{K::Less, "<"}, {K::Minus, "-"}}},
        Case{"!-", {{K::Operator, "!-"}}}, Case{"!--x", {{K::Operator, "!-"}, {K::Minus, "-"}, {K::Identifier, "x"}}},
        Case{"+--x", {{K::Plus, "+"}}}, Case{"::=", {{K::Typecast, "::"}, {K::Equals, "="}}},
        Case{":==", {{K::ColonEquals, ":="}, {K::Equals, "="}}},
        Case{"!!= <<> ||| ?", {{K::Operator, "!!="}, {K::Operator, "<<>"}, {K::Operator, "|||"}, {K::Operator, "?"}}},
        Case{", ; : ( ) [ ] + - || * / % ^ < > = :: := => <= >= != <>",
             {{K::Comma, ","},       {K::Semicolon, ";"},      {K::Colon, ":"},        {K::OpenParen, "("},
              {K::CloseParen, ")"},  {K::OpenBracket, "["},    {K::CloseBracket, "]"}, {K::Plus, "+"},
              {K::Minus, "-"},       {K::Concat, "||"},        {K::Star, "*"},         {K::Slash, "/"},
              {K::Percent, "%"},     {K::Caret, "^"},          {K::Less, "<"},         {K::Greater, ">"},
              {K::Equals, "="},      {K::Typecast, "::"},      {K::ColonEquals, ":="}, {K::EqualsGreater, "=>"},
              {K::LessEquals, "<="}, {K::GreaterEquals, ">="}, {K::NotEquals, "!="},   {K::NotEquals, "<>"}}},
        // Comments.
        Case{"*/", {{K::Operator, "*/"}}}, Case{"a/*b*/c", {{K::Identifier, "a"}, {K::Identifier, "c"}}},
        Case{"/* /* */ */", {{K::Operator, "*/"}}}, Case{"/**/1", {{K::IntegerNumber, "1"}}},
        Case{"/* x", {ErrorKind::Unterminated}}, Case{"/*/", {ErrorKind::Unterminated}},
        Case{"--x\rSELECT --y\n1 --", {{keyword::Select, "SELECT"}, {K::IntegerNumber, "1"}}},
        // White space and bytes that start nothing.
        Case{"\v", {{K::Unrecognized, "\v"}}}, Case{"\t\n\f\r ", {}}, Case{"", {}},
        Case{"a\u00A0b", {{K::Identifier, "a"}, {K::Unrecognized, "\u00A0"}, {K::Identifier, "b"}}},
        Case{"\\{", {{K::Unrecognized, "\\"}, {K::Unrecognized, "{"}}}));

TEST(SqlLex, DigitErrorsGiveTheOffendingByteAndTheClosingApostrophe) {
    // The leading x shows that error offsets count from the start of the input, not of the token.
    // B is at 2, the bad digit 2 at 6 and the closing apostrophe at 7; the position then moves to
    // 8, so lexing can resume after the literal.
    sql_lexer::SqlLexer bits("x B'102' y");
    ASSERT_EQ(sql_lex(bits).value(), (sql_lexer::SqlToken{K::Identifier, 0, 1}));
    EXPECT_EQ(sql_lex(bits).error(), SqlLexError::invalid_binary_digit(6, 7));
    EXPECT_EQ(bits.position(), 8u);

    sql_lexer::SqlLexer hex("X'1g'");
    EXPECT_EQ(sql_lex(hex).error(), SqlLexError::invalid_hex_digit(3, 4));
    EXPECT_EQ(hex.position(), 5u);
}

TEST(SqlLex, QuotedSpansLeaveOutTheirDelimiters) {
    sql_lexer::SqlLexer lexer("a $t$ x $t$ U&\"q\"");
    ASSERT_EQ(sql_lex(lexer).value(), (sql_lexer::SqlToken{K::Identifier, 0, 1}));
    // The opening $t$ covers bytes 2 to 4, so the span is 5 to 8 with an exclusive end, blanks
    // included. The position goes on to 11, past the closing $t$.
    ASSERT_EQ(sql_lex(lexer).value(), (sql_lexer::SqlToken{K::DollarStringLiteral, 5, 8}));
    EXPECT_EQ(lexer.position(), 11u);
    ASSERT_EQ(sql_lex(lexer).value(), (sql_lexer::SqlToken{K::QuotedIdentifier, 15, 16}));
    EXPECT_EQ(sql_lex(lexer).value(), std::nullopt);
}

TEST(SqlLex, TheLastMatchIncludesTheDelimiters) {
    const std::string_view input = "a  U&\"Q\" $x$y$x$ /* c */ b";
    sql_lexer::SqlLexer lexer(input);
    std::vector<std::string_view> matches;
    // match_start and position describe the latest token, so both are read before the next call.
    // Blanks and the comment lie outside the match, while prefixes such as U& and the dollar tags
    // belong to it.
    while (sql_lex(lexer).value()) {
        matches.push_back(input.substr(lexer.match_start(), lexer.position() - lexer.match_start()));
    }
    EXPECT_EQ(matches, (std::vector<std::string_view>{"a", "U&\"Q\"", "$x$y$x$", "b"}));
}

TEST(SqlLex, UnterminatedMovesToTheEndAndTheEndStays) {
    sql_lexer::SqlLexer lexer("a 'open");
    ASSERT_TRUE(sql_lex(lexer).has_value());
    // The quote opens at byte 2 and never closes, so the rest of the input is used up and the
    // position becomes 7, the input's size. Later calls report a plain end, not the error again,
    // so a caller that carries on after errors still finishes.
    EXPECT_EQ(sql_lex(lexer).error().kind(), ErrorKind::Unterminated);
    EXPECT_EQ(lexer.position(), 7u);
    EXPECT_EQ(sql_lex(lexer).value(), std::nullopt);
    EXPECT_EQ(sql_lex(lexer).value(), std::nullopt);
}

TEST(SqlLex, ErrorsShowAFixedText) {
    // The offsets passed to the digit errors don't appear in their messages; callers that need
    // them read them from the error.
    EXPECT_EQ(SqlLexError::unterminated().message(), "Unterminated comment or quoted text");
    EXPECT_EQ(SqlLexError::invalid_binary_digit(1, 2).message(), "Invalid binary digit in a bit string");
    EXPECT_EQ(SqlLexError::invalid_hex_digit(1, 2).message(), "Invalid hexadecimal digit in a hex string");
}

}  // namespace
