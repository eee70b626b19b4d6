#include "sql_lexer/lexer.hpp"

#include <algorithm>
#include <cstddef>

#include "characters.hpp"

namespace sql_lexer {

namespace {

using namespace characters;

using LexResult = errors::Result<std::optional<SqlToken>, SqlLexError>;

// One step over a statement: each scan returns the step's outcome and sets
// `next` to where the following step starts.
struct Step {
    const Text& text;
    // The end of a run of + and - already scanned: see operator_run.
    std::uint64_t& sign_run_end;
    std::size_t match_start = 0;
    std::size_t next = 0;

    LexResult token(SqlTokenKind kind, std::size_t start, std::size_t end, std::size_t after) {
        next = after;
        return SqlToken{kind, start, end};
    }

    LexResult whole(SqlTokenKind kind, std::size_t start, std::size_t end) { return token(kind, start, end, end); }

    LexResult unterminated() {
        next = text.size();
        return std::unexpected(SqlLexError::unterminated());
    }

    // Text that starts no token. `dead` is the first byte at which the text
    // stops being the beginning of any token; it belongs to the
    // unrecognised text, and so do the continuation-like bytes after it.
    LexResult unrecognized(std::size_t start, std::size_t dead) {
        std::size_t end = std::min(dead + 1, text.size());
        while (text.at(end) >= 0x7F && text.at(end) <= 0xBF) {
            ++end;
        }
        return whole(SqlTokenKind::Unrecognized, start, end);
    }

    // Text between `close` characters; a doubled `close` belongs to the
    // content, and with `backslash_escapes` a backslash takes the next byte
    // into the content.
    LexResult quoted(SqlTokenKind kind, std::size_t start, std::size_t opener_length, int close,
                     bool backslash_escapes) {
        const std::size_t content = start + opener_length;
        std::size_t i = content;
        for (;;) {
            const int c = text.at(i);
            if (c == end_of_input) {
                return unterminated();
            }
            if (backslash_escapes && c == '\\') {
                i += 2;
                continue;
            }
            if (c == close) {
                if (text.at(i + 1) != close) {
                    break;
                }
                i += 2;
                continue;
            }
            ++i;
        }
        const std::size_t closing = i;
        next = closing + 1;
        if (kind == SqlTokenKind::BitStringLiteral || kind == SqlTokenKind::HexStringLiteral) {
            const bool bits = kind == SqlTokenKind::BitStringLiteral;
            for (std::size_t at = content; at < closing; ++at) {
                const int c = text.at(at);
                const bool valid = bits ? (c == '0' || c == '1')
                                        : (is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
                if (!valid) {
                    return std::unexpected(bits ? SqlLexError::invalid_binary_digit(at, closing)
                                                : SqlLexError::invalid_hex_digit(at, closing));
                }
            }
        }
        return token(kind, content, closing, closing + 1);
    }

    LexResult number(std::size_t start) {
        std::size_t i = start;
        while (is_digit(text.at(i))) {
            ++i;
        }
        SqlTokenKind kind = SqlTokenKind::IntegerNumber;
        if (text.at(i) == '.') {
            std::size_t fraction_end = i + 1;
            while (is_digit(text.at(fraction_end))) {
                ++fraction_end;
            }
            // The caller sees to a digit before or after the point.
            kind = SqlTokenKind::DecimalNumber;
            i = fraction_end;
        }
        if (text.at(i) == 'e' || text.at(i) == 'E') {
            std::size_t exponent = i + 1;
            if (text.at(exponent) == '+' || text.at(exponent) == '-') {
                ++exponent;
            }
            if (is_digit(text.at(exponent))) {
                while (is_digit(text.at(exponent))) {
                    ++exponent;
                }
                kind = SqlTokenKind::RealNumber;
                i = exponent;
            }
        }
        return whole(kind, start, i);
    }

    LexResult identifier(std::size_t start, std::size_t start_length) {
        std::size_t end = start + start_length;
        while (const std::size_t length = identifier_part(text, end)) {
            end += length;
        }
        const std::string_view word = text.bytes().substr(start, end - start);
        // UESCAPE has no kind of its own and comes out as an identifier.
        return whole(keyword_kind(word).value_or(SqlTokenKind::Identifier), start, end);
    }

    LexResult dollar(std::size_t start) {
        std::size_t i = start + 1;
        if (is_digit(text.at(i))) {
            while (is_digit(text.at(i))) {
                ++i;
            }
            return whole(SqlTokenKind::Parameter, start, i);
        }
        if (const std::size_t length = identifier_start(text, i)) {
            i += length;
            while (const std::size_t part = tag_part(text, i)) {
                i += part;
            }
        }
        if (text.at(i) != '$') {
            return unrecognized(start, i + wide_char(text, i).prefix);
        }
        const std::size_t content = i + 1;
        const std::string_view delimiter = text.bytes().substr(start, content - start);
        const std::size_t closing = text.bytes().find(delimiter, content);
        if (closing == std::string_view::npos) {
            return unterminated();
        }
        return token(SqlTokenKind::DollarStringLiteral, content, closing, closing + delimiter.size());
    }

    // A run of operator characters: the longest one that holds no "--" and
    // no "/*" and that ends in + or - only when it is a single character or
    // holds a special operator character. Fixed tokens of the same length win.
    //
    // In a run of + and - alone every token is one character, found only
    // once the whole run is scanned: the run's end is kept, so that its
    // later characters are not scanned again and the lexer stays linear.
    LexResult operator_run(std::size_t start) {
        const int first = text.at(start);
        if (start < sign_run_end && (first == '+' || first == '-')) {
            return whole(first == '+' ? SqlTokenKind::Plus : SqlTokenKind::Minus, start, start + 1);
        }
        std::size_t longest = 0;
        bool special = false;
        bool signs_only = true;
        int previous = end_of_input;
        std::size_t i = start;
        for (; is_operator_char(text.at(i)); ++i) {
            const int c = text.at(i);
            if ((previous == '-' && c == '-') || (previous == '/' && c == '*')) {
                break;
            }
            special = special || is_special_operator_char(c);
            signs_only = signs_only && (c == '+' || c == '-');
            if (i == start || (c != '+' && c != '-') || special) {
                longest = i + 1 - start;
            }
            previous = c;
        }
        if (signs_only) {
            // A run that ends at a "--" goes on as a comment, which the
            // run's tokens never reach: each starts before it.
            sign_run_end = i;
        }
        if (longest == 2) {
            if (const auto kind = two_char_operator(text.at(start), text.at(start + 1))) {
                return whole(*kind, start, start + 2);
            }
        }
        if (longest == 1) {
            if (const auto kind = one_char_operator(text.at(start))) {
                return whole(*kind, start, start + 1);
            }
        }
        return whole(SqlTokenKind::Operator, start, start + longest);
    }

    static std::optional<SqlTokenKind> two_char_operator(int first, int second) {
        if (first == '|' && second == '|') return SqlTokenKind::Concat;
        if (first == '!' && second == '=') return SqlTokenKind::NotEquals;
        if (first == '<' && second == '>') return SqlTokenKind::NotEquals;
        if (first == '<' && second == '=') return SqlTokenKind::LessEquals;
        if (first == '>' && second == '=') return SqlTokenKind::GreaterEquals;
        if (first == '=' && second == '>') return SqlTokenKind::EqualsGreater;
        return std::nullopt;
    }

    static std::optional<SqlTokenKind> one_char_operator(int c) {
        switch (c) {
            case '+': return SqlTokenKind::Plus;
            case '-': return SqlTokenKind::Minus;
            case '*': return SqlTokenKind::Star;
            case '/': return SqlTokenKind::Slash;
            case '%': return SqlTokenKind::Percent;
            case '^': return SqlTokenKind::Caret;
            case '<': return SqlTokenKind::Less;
            case '>': return SqlTokenKind::Greater;
            case '=': return SqlTokenKind::Equals;
            default: return std::nullopt;
        }
    }

    // A word, or a quote opener made of a letter prefix.
    LexResult letter(std::size_t start) {
        const int c = text.at(start);
        const int lower = c | 0x20;
        const int second = text.at(start + 1);
        if (second == '\'') {
            switch (lower) {
                case 'b': return quoted(SqlTokenKind::BitStringLiteral, start, 2, '\'', false);
                case 'x': return quoted(SqlTokenKind::HexStringLiteral, start, 2, '\'', false);
                case 'n': return quoted(SqlTokenKind::NationalStringLiteral, start, 2, '\'', false);
                case 'e': return quoted(SqlTokenKind::EscapeStringLiteral, start, 2, '\'', true);
                default: break;
            }
        }
        if (lower == 'u' && second == '&') {
            const int third = text.at(start + 2);
            if (third == '\'') {
                return quoted(SqlTokenKind::UnicodeStringLiteral, start, 3, '\'', false);
            }
            if (third == '"') {
                return quoted(SqlTokenKind::QuotedIdentifier, start, 3, '"', true);
            }
        }
        return identifier(start, 1);
    }

    // Skips white space and comments from `at`. Gives the offset of the next
    // token's first byte, or the error of an unterminated block comment.
    errors::Result<std::size_t, SqlLexError> skip_blanks(std::size_t at) {
        for (;;) {
            const int c = text.at(at);
            const int second = text.at(at + 1);
            if (is_white_space(c)) {
                while (is_white_space(text.at(at))) {
                    ++at;
                }
            } else if (c == '-' && second == '-') {
                at += 2;
                while (text.at(at) != end_of_input && text.at(at) != '\n' && text.at(at) != '\r') {
                    ++at;
                }
            } else if (c == '/' && second == '*') {
                // Comments do not nest: the first "*/" after the opener ends it.
                const std::size_t closing = text.bytes().find("*/", at + 2);
                if (closing == std::string_view::npos) {
                    match_start = at;
                    next = text.size();
                    return std::unexpected(SqlLexError::unterminated());
                }
                at = closing + 2;
            } else {
                return at;
            }
        }
    }

    LexResult run(std::size_t position) {
        const auto start_or_error = skip_blanks(position);
        if (!start_or_error) {
            return std::unexpected(start_or_error.error());
        }
        const std::size_t start = *start_or_error;
        match_start = start;
        next = start;
        const int c = text.at(start);
        const int second = text.at(start + 1);
        switch (c) {
            case end_of_input: return std::nullopt;
            case '\'': return quoted(SqlTokenKind::StringLiteral, start, 1, '\'', false);
            case '"': return quoted(SqlTokenKind::QuotedIdentifier, start, 1, '"', false);
            case '$': return dollar(start);
            case ',': return whole(SqlTokenKind::Comma, start, start + 1);
            case ';': return whole(SqlTokenKind::Semicolon, start, start + 1);
            case '(': return whole(SqlTokenKind::OpenParen, start, start + 1);
            case ')': return whole(SqlTokenKind::CloseParen, start, start + 1);
            case '[': return whole(SqlTokenKind::OpenBracket, start, start + 1);
            case ']': return whole(SqlTokenKind::CloseBracket, start, start + 1);
            case ':':
                if (second == ':') return whole(SqlTokenKind::Typecast, start, start + 2);
                if (second == '=') return whole(SqlTokenKind::ColonEquals, start, start + 2);
                return whole(SqlTokenKind::Colon, start, start + 1);
            case '.':
                if (is_digit(second)) return number(start);
                if (second == '.') return whole(SqlTokenKind::DotDot, start, start + 2);
                return whole(SqlTokenKind::Dot, start, start + 1);
            default: break;
        }
        if (is_digit(c)) {
            return number(start);
        }
        if (is_ascii_letter(c)) {
            return letter(start);
        }
        if (const std::size_t length = identifier_start(text, start)) {
            return identifier(start, length);
        }
        if (is_operator_char(c)) {
            return operator_run(start);
        }
        return unrecognized(start, start + wide_char(text, start).prefix);
    }
};

}  // namespace

errors::Result<std::optional<SqlToken>, SqlLexError> sql_lex(SqlLexer& lexer) {
    const Text text(lexer.input_);
    Step step{text, lexer.sign_run_end_};
    auto result = step.run(static_cast<std::size_t>(std::min<std::uint64_t>(lexer.position_, text.size())));
    lexer.match_start_ = step.match_start;
    lexer.position_ = step.next;
    return result;
}

}  // namespace sql_lexer
