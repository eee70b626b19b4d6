/*
 * Checks the keyword table in both directions: keyword_text gives a kind its spelling and
 * keyword_kind finds the kind for a text. Sampled kinds pin the numbering, so a keyword inserted
 * ahead of one of them breaks the first test. A sweep over the ids below keyword_count then takes
 * each spelling back to its kind, and the last test tries near misses.
 */
#include "sql_lexer/keywords.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using sql_lexer::SqlTokenKind;
namespace keyword = sql_lexer::keyword;

TEST(Keywords, KindsAreTheirPlaceInTheList) {
    EXPECT_EQ(static_cast<int>(keyword::Abort), 0);
    EXPECT_EQ(static_cast<int>(keyword::As), 17);
    EXPECT_EQ(static_cast<int>(keyword::False), 133);
    EXPECT_EQ(static_cast<int>(keyword::From), 145);
    EXPECT_EQ(static_cast<int>(keyword::Rows), 320);
    EXPECT_EQ(static_cast<int>(keyword::Rowid), 321);
    EXPECT_EQ(static_cast<int>(keyword::Select), 330);
    EXPECT_EQ(static_cast<int>(keyword::True), 385);
    EXPECT_EQ(static_cast<int>(keyword::Unknown), 395);
    EXPECT_EQ(static_cast<int>(keyword::Where), 417);
    EXPECT_EQ(static_cast<int>(keyword::Zone), 440);
    EXPECT_EQ(sql_lexer::keyword_text(keyword::Rowid), "rowid");
    EXPECT_EQ(sql_lexer::keyword_text(SqlTokenKind::Identifier), std::nullopt);
}

TEST(Keywords, EveryKeywordWithoutALowLineIsFoundInAnyCase) {
    int never_found = 0;
    for (std::uint16_t id = 0; id < sql_lexer::keyword_count; ++id) {
        const SqlTokenKind kind{id};
        const std::string text(*sql_lexer::keyword_text(kind));
        std::string upper = text;
        for (char& c : upper) {
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        // Setting bit 5 turns '_' (0x5F) into 0x7F, so a folded text no longer equals a spelling
        // that holds a low line. Such keywords keep a kind and a text, but looking them up gives
        // nothing.
        if (text.find('_') != std::string::npos) {
            ++never_found;
            EXPECT_EQ(sql_lexer::keyword_kind(text), std::nullopt) << text;
            continue;
        }
        EXPECT_EQ(sql_lexer::keyword_kind(text), kind) << text;
        EXPECT_EQ(sql_lexer::keyword_kind(upper), kind) << upper;
    }
    // current_catalog, current_date, current_role, current_schema,
    // current_time, current_timestamp, current_user, session_user.
    EXPECT_EQ(never_found, 8);
}

TEST(Keywords, FoldingSetsBitFiveOfEveryByte) {
    // Bit 5 turns '@' into '`', so no byte other than a letter can help spell a keyword.
    EXPECT_EQ(sql_lexer::keyword_kind("SeLeCt"), keyword::Select);
    // One letter short, then one letter long: neither a prefix nor an extension of a keyword
    // counts as that keyword.
    EXPECT_EQ(sql_lexer::keyword_kind("selec"), std::nullopt);
    EXPECT_EQ(sql_lexer::keyword_kind("selects"), std::nullopt);
    EXPECT_EQ(sql_lexer::keyword_kind(std::string(33, 'a')), std::nullopt);
    EXPECT_EQ(sql_lexer::keyword_kind(""), std::nullopt);
}

}  // namespace
