/*
 * Maps keyword text to token kinds and back from one list held in kind order. Kind to text is a
 * direct index; text to kind folds the word, hashes it and probes a table of indexes into that
 * list, comparing the text at each occupied slot. Both tables are compile-time constants, so
 * lookups share no mutable state.
 */
#include "sql_lexer/keywords.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace sql_lexer {

namespace {

struct Keyword {
    std::string_view text;
    SqlTokenKind kind;
};

// An entry's position must equal its kind's numeric value, because keyword_text indexes by it.
constexpr std::array<Keyword, keyword_count> keywords_in_kind_order = {{
#define SQL_LEXER_KEYWORD_ENTRY(name, text) {text, keyword::name},
    SQL_LEXER_KEYWORDS(SQL_LEXER_KEYWORD_ENTRY)
#undef SQL_LEXER_KEYWORD_ENTRY
}};

// Open addressing over FNV-1a hashes, filled at compile time; with the
// table at most half full a lookup costs a hash and one or two probes.
constexpr std::size_t table_size = 1024;
constexpr std::uint16_t empty_slot = UINT16_MAX;

constexpr std::uint32_t hash(std::string_view text) {
    std::uint32_t value = 2166136261u;
    for (const char c : text) {
        value = (value ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return value;
}

constexpr std::array<std::uint16_t, table_size> keyword_table = [] {
    std::array<std::uint16_t, table_size> table{};
    table.fill(empty_slot);
    for (std::uint16_t id = 0; id < keyword_count; ++id) {
        std::size_t slot = hash(keywords_in_kind_order[id].text) % table_size;
        // A taken slot pushes the entry to the next, wrapping from 1023 to 0; keyword_kind must
        // probe in the same order.
        while (table[slot] != empty_slot) {
            slot = (slot + 1) % table_size;
        }
        table[slot] = id;
    }
    return table;
}();

constexpr std::size_t longest_keyword_candidate = 32;

}  // namespace

std::optional<std::string_view> keyword_text(SqlTokenKind kind) noexcept {
    if (!is_keyword(kind)) {
        return std::nullopt;
    }
    return keywords_in_kind_order[static_cast<std::uint16_t>(kind)].text;
}

std::optional<SqlTokenKind> keyword_kind(std::string_view identifier) noexcept {
    // Keeps the writes below inside `folded`: 32 bytes still fit, 33 are turned away.
    if (identifier.size() > longest_keyword_candidate) {
        return std::nullopt;
    }
    std::array<char, longest_keyword_candidate> folded{};
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        folded[i] = static_cast<char>(identifier[i] | 0x20);
    }
    const std::string_view word(folded.data(), identifier.size());
    // An empty slot proves the word absent, since insertion would have filled it.
    for (std::size_t slot = hash(word) % table_size; keyword_table[slot] != empty_slot;
         slot = (slot + 1) % table_size) {
        const Keyword& keyword = keywords_in_kind_order[keyword_table[slot]];
        if (keyword.text == word) {
            return keyword.kind;
        }
    }
    return std::nullopt;
}

}  // namespace sql_lexer
