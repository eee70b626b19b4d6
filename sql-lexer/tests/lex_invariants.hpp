#pragma once
// Checks one whole lexing run against what every step must hold, whatever
// the input: positions only move forward, spans lie inside the text already
// passed, and only blanks and comments are skipped between tokens.

#include <cstdint>
#include <string>
#include <string_view>

#include "sql_lexer/lexer.hpp"

namespace sql_lexer::checks {

inline bool lexes_to_nothing(std::string_view blanks) {
    SqlLexer lexer(blanks);
    const auto result = sql_lex(lexer);
    return result.has_value() && !result->has_value();
}

inline bool is_utf8_boundary(std::string_view input, std::uint64_t offset) {
    return offset >= input.size() || (static_cast<unsigned char>(input[offset]) & 0xC0) != 0x80;
}

// What a lexer remembers between tokens must not change them: a new lexer
// over the text from the token's start reads the same token first.
inline bool same_as_fresh_lexer(std::string_view input, std::uint64_t match, const SqlToken& token) {
    SqlLexer fresh(input.substr(match));
    const auto first = sql_lex(fresh);
    return first && first->has_value() && (*first)->kind == token.kind && (*first)->start + match == token.start &&
           (*first)->end + match == token.end;
}

// Lexes `input` to its end, going on after digit errors. Gives the first
// broken rule, or an empty text. With `valid_utf8`, spans must also start
// and end on character boundaries. `fresh_lexer_check` lexes the rest again
// at every token: for short inputs only.
inline std::string lexing_violation(std::string_view input, bool valid_utf8, bool fresh_lexer_check = false) {
    SqlLexer lexer(input);
    const std::uint64_t size = input.size();
    for (std::uint64_t steps = 0; steps <= size + 1; ++steps) {
        const std::uint64_t before = lexer.position();
        const auto result = sql_lex(lexer);
        const std::uint64_t after = lexer.position();
        if (after > size) {
            return "position past the end";
        }
        if (!result) {
            const SqlLexError& error = result.error();
            if (error.kind() == SqlLexError::Kind::Unterminated) {
                if (after != size) return "Unterminated leaves the position before the end";
                continue;
            }
            if (!(before < error.offset() && error.offset() < error.closing_offset() && error.closing_offset() < size &&
                  after == error.closing_offset() + 1)) {
                return "digit error offsets out of place";
            }
            continue;
        }
        if (!result->has_value()) {
            if (after != size) return "end of input reported early";
            const auto again = sql_lex(lexer);
            if (!again || again->has_value()) return "a step after the end yields more";
            return {};
        }
        const SqlToken& token = **result;
        if (after <= before) return "no progress";
        if (static_cast<std::uint16_t>(token.kind) > static_cast<std::uint16_t>(SqlTokenKind::Unrecognized)) {
            return "kind out of range";
        }
        if (!(before <= token.start && token.start <= token.end && token.end <= after)) {
            return "span outside the step";
        }
        const std::uint64_t match = lexer.match_start();
        if (!(before <= match && match <= token.start)) return "match starts outside the step";
        if (!lexes_to_nothing(input.substr(before, match - before))) {
            return "something other than blanks skipped before a token";
        }
        if (is_quoted(token.kind)) {
            if (match == token.start || token.end == after) return "quoted span without its delimiters";
        } else {
            if (token.start == token.end) return "empty token";
            if (match != token.start || token.end != after) return "token is not its whole match";
        }
        if (is_keyword(token.kind) && keyword_kind(token.text(input)) != token.kind) {
            return "keyword kind that its text does not spell";
        }
        if (valid_utf8 && !(is_utf8_boundary(input, token.start) && is_utf8_boundary(input, token.end))) {
            return "span splits a character";
        }
        if (fresh_lexer_check && !same_as_fresh_lexer(input, match, token)) {
            return "a token other than a fresh lexer's from the same start";
        }
    }
    return "more steps than bytes";
}

}  // namespace sql_lexer::checks
