// Many random statements made of SQL-like fragments and stray bytes: every one
// must lex to its end under the lexer's rules (see lex_invariants.hpp).

#include <chrono>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lex_invariants.hpp"
#include "testkit/bytes.hpp"
#include "testkit/cpu_limit.hpp"

namespace {

using namespace std::chrono_literals;

// Fragments that open, close or break the lexer's patterns.
constexpr std::string_view sql_fragments[] = {
    "SELECT",  "from", "Where", "as",    "current_date",
    "uescape", "x",    "_a",    "ab#$1", " ",
    "\t",      "\n",   "\r",    "\v",    "\f",
    "'",       "''",   "\"",    "\"\"",  "E'",
    "e'",      "B'",   "X'",    "N'",    "U&'",
    "u&\"",    "\\",   "$",     "$$",    "$q$",
    "$1",      "$a",   "1",     "0.5",   ".",
    "..",      "e",    "E+",    "-",     "--",
    "/",       "*",    "/*",    "*/",    "+",
    "<",       ">",    "=",     "!",     "@",
    "#",       "|",    "::",    ":=",    ";",
    ",",       "(",    ")",     "[",     "]",
    "é",       "€",    "数",    "𝄞",
};

// Bytes that are not UTF-8 on their own or in these places.
constexpr std::string_view broken_fragments[] = {
    "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9D", "\xED\xA0\x80", "\xFF", std::string_view("\0", 1),
};

// A run of + and -, which the lexer splits into one-character tokens.
std::string sign_run(std::mt19937_64& random, std::size_t length) {
    std::uniform_int_distribution<int> sign(0, 1);
    std::string run;
    for (std::size_t i = 0; i < length; ++i) {
        run += sign(random) == 0 ? '+' : '-';
    }
    return run;
}

std::string random_statement(std::mt19937_64& random, bool valid_utf8) {
    std::uniform_int_distribution<std::size_t> fragment_count(0, 24);
    std::uniform_int_distribution<std::size_t> sql_fragment(0, std::size(sql_fragments) - 1);
    std::uniform_int_distribution<std::size_t> broken_fragment(0, std::size(broken_fragments) - 1);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> choice(0, 9);
    std::uniform_int_distribution<std::size_t> sign_run_length(1, 300);
    std::string statement;
    for (std::size_t i = fragment_count(random); i > 0; --i) {
        const int pick = choice(random);
        if (pick == 0 && i % 4 == 0) {
            statement += sign_run(random, sign_run_length(random));
        } else if (valid_utf8 || pick < 7) {
            statement += sql_fragments[sql_fragment(random)];
        } else if (pick < 9) {
            statement += broken_fragments[broken_fragment(random)];
        } else {
            statement += static_cast<char>(any_byte(random));
        }
    }
    return statement;
}

TEST(RandomInput, EveryStatementLexesWithinItsBytesAndMakesProgress) {
    std::mt19937_64 random(0x5eed'1e4e'7000'0001ULL);
    constexpr int statements = 200'000;
    for (int i = 0; i < statements; ++i) {
        const bool valid_utf8 = i % 2 == 0;
        const std::string statement = random_statement(random, valid_utf8);
        const std::string violation = sql_lexer::checks::lexing_violation(statement, valid_utf8, true);
        ASSERT_EQ(violation, "") << "statement #" << i << ": " << testing::PrintToString(statement);
    }
}

// Statements to be hashed may hold long runs of + and -: the lexer must
// stay linear on them.
TEST(RandomInput, LongSignRunsLexInLinearTime) {
    std::mt19937_64 random(0x5eed'1e4e'7000'0002ULL);
    std::vector<std::string> statements = {std::string(200'000, '+'), "SELECT 1 " + std::string(200'000, '-') + "x",
                                           "x <" + sign_run(random, 200'000)};
    for (const std::string& statement : statements) {
        testkit::CpuTimeLimit limit(1s, "lexing " + testkit::escaped(statement, 40));
        EXPECT_EQ(sql_lexer::checks::lexing_violation(statement, true), "");
    }
}

}  // namespace
