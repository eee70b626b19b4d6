#pragma once
// One token of an SQL statement: a kind and a byte span of the statement text.

#include <cstdint>
#include <string_view>

namespace sql_lexer {

// Kinds 0 to 440 are the keywords (see keywords.hpp); the named kinds follow.
enum class SqlTokenKind : std::uint16_t {
    Identifier = 441,
    QuotedIdentifier = 442,  // "..." and U&"..."; span between the marks
    DecimalNumber = 443,
    RealNumber = 444,
    StringLiteral = 445,          // '...'; span between the apostrophes, as are the next five
    BitStringLiteral = 446,       // B'...'
    HexStringLiteral = 447,       // X'...'
    NationalStringLiteral = 448,  // N'...'
    EscapeStringLiteral = 449,    // E'...'
    UnicodeStringLiteral = 450,   // U&'...'
    DollarStringLiteral = 451,    // $tag$...$tag$; span between the delimiters
    Operator = 452,
    IntegerNumber = 453,
    Parameter = 454,
    Comma = 455,
    Semicolon = 456,
    Colon = 457,
    Dot = 458,
    OpenParen = 459,
    CloseParen = 460,
    OpenBracket = 461,
    CloseBracket = 462,
    Plus = 463,
    Minus = 464,
    Concat = 465,
    Star = 466,
    Slash = 467,
    Percent = 468,
    Caret = 469,
    Less = 470,
    Greater = 471,
    Equals = 472,
    Typecast = 473,
    DotDot = 474,
    ColonEquals = 475,
    EqualsGreater = 476,
    LessEquals = 477,
    GreaterEquals = 478,
    NotEquals = 479,
    Unrecognized = 480,
};

// Whether the span of a kind lies between delimiters rather than covering
// the whole matched text.
constexpr bool is_quoted(SqlTokenKind kind) noexcept {
    return kind == SqlTokenKind::QuotedIdentifier ||
           (kind >= SqlTokenKind::StringLiteral && kind <= SqlTokenKind::DollarStringLiteral);
}

struct SqlToken {
    SqlTokenKind kind;
    std::uint64_t start;  // byte offset of the first byte of the span
    std::uint64_t end;    // byte offset just past the span

    // The span's text; `input` is the statement the token was lexed from.
    std::string_view text(std::string_view input) const noexcept { return input.substr(start, end - start); }

    friend bool operator==(const SqlToken&, const SqlToken&) = default;
};

}  // namespace sql_lexer
