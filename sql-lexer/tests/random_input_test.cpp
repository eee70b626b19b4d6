// Many random statements made of SQL-like fragments and stray bytes: every one
// must lex to its end under the lexer's rules (see lex_invariants.hpp).

#include <iterator>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lex_invariants.hpp"

namespace {

// Fragments that open, close or break the lexer's patterns.
constexpr std::string_view sql_fragments[] = {
    "SELECT", "from", "Where", "as", "current_date", "uescape", "x", "_a", "ab#$1", " ", "\t",
    "\n",     "\r",   "\v",    "\f", "'",            "''",      "\"", "\"\"", "E'", "e'",  "B'",
    "X'",     "N'",   "U&'",   "u&\"", "\\",         "$",       "$$", "$q$", "$1", "$a", "1",
    "0.5",    ".",    "..",    "e",  "E+",           "-",       "--", "/",   "*",  "/*", "*/",
    "+",      "<",    ">",     "=",  "!",            "@",       "#",  "|",   "::", ":=", ";",
    ",",      "(",    ")",     "[",  "]",            "é",       "€",  "数", "𝄞",
};

// Bytes that are not UTF-8 on their own or in these places.
constexpr std::string_view broken_fragments[] = {
    "\x80", "\xBF", "\xC3", "\xE2\x82", "\xF0\x9D", "\xED\xA0\x80", "\xFF", std::string_view("\0", 1),
};

std::string random_statement(std::mt19937_64& random, bool valid_utf8) {
    std::uniform_int_distribution<std::size_t> fragment_count(0, 24);
    std::uniform_int_distribution<std::size_t> sql_fragment(0, std::size(sql_fragments) - 1);
    std::uniform_int_distribution<std::size_t> broken_fragment(0, std::size(broken_fragments) - 1);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> choice(0, 9);
    std::string statement;
    for (std::size_t i = fragment_count(random); i > 0; --i) {
        const int pick = choice(random);
        if (valid_utf8 || pick < 7) {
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
        const std::string violation = sql_lexer::checks::lexing_violation(statement, valid_utf8);
        ASSERT_EQ(violation, "") << "statement #" << i << ": "
                                 << testing::PrintToString(statement);
    }
}

}  // namespace
