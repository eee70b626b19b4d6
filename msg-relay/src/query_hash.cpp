// Statement normalisation over the SQL lexer's tokens, and the statement hash.
#include "msg_relay/query_hash.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstring>
#include <exception>

#include "errors/text.hpp"
#include "sql_lexer/keywords.hpp"
#include "sql_lexer/lexer.hpp"

namespace msg_relay {

namespace {

using sql_lexer::SqlTokenKind;

// One code point at the start of valid UTF-8 `text`, and its length.
struct CodePoint {
    char32_t value;
    // Bytes taken up in the text, 1 to 4; callers remove this many to reach the next code point.
    std::size_t length;
};

// Needs a non-empty text, as the first byte is read unchecked. The lead byte's high bits choose
// the length and each following byte adds six bits: C3 89 gives 3 << 6 | 9 = 0xC9, length 2.
CodePoint decode(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    if (first < 0x80) return {first, 1};
    if ((first >> 5) == 0x6 && text.size() >= 2) return {char32_t((first & 0x1f) << 6 | (byte(1) & 0x3f)), 2};
    if ((first >> 4) == 0xe && text.size() >= 3)
        return {char32_t((first & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f)), 3};
    if ((first >> 3) == 0x1e && text.size() >= 4)
        return {char32_t((first & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 | (byte(3) & 0x3f)), 4};
    // A byte that starts no complete sequence counts as one code point of length 1, so loops over
    // the text still move forward.
    return {first, 1};
}

// The reverse of decode, in the shortest form: U+00E9 is written as C3 A9.
void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// The Unicode white space set, written out so that trimming does not depend on a locale.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The Unicode tables of the C.UTF-8 locale, independent of the process locale.
locale_t unicode_locale() noexcept {
    // Created once, on first use, and kept for the life of the process. newlocale gives 0 on
    // failure, which append_lower checks.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// Appends `text` in lower case: the full mapping, which differs from the
// per-character one only for U+0130 (i and a combining dot above).
void append_lower(std::string& out, std::string_view text) {
    while (!text.empty()) {
        const unsigned char first = static_cast<unsigned char>(text.front());
        if (first < 0x80) {
            out.push_back(static_cast<char>(first >= 'A' && first <= 'Z' ? first + ('a' - 'A') : first));
            text.remove_prefix(1);
            continue;
        }
        const CodePoint point = decode(text);
        text.remove_prefix(point.length);
        if (point.value == 0x130) {
            // towlower_l returns a single character, so this two-character result is written by
            // hand; CC 87 is U+0307.
            out.append("i\xcc\x87");
            continue;
        }
        const locale_t locale = unicode_locale();
        // Without the locale, characters beyond ASCII pass through unchanged.
        const char32_t lower = locale != static_cast<locale_t>(0)
                                   ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(point.value), locale))
                                   : point.value;
        encode(out, lower);
    }
}

// The size of the trailing white space of valid UTF-8 `text`.
std::size_t trailing_white_space(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over continuation bytes (10xxxxxx) to the start of the last code point, since
        // white space such as U+3000 takes three bytes.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        if (!is_white_space(decode(text.substr(start, end - start)).value)) break;
        end = start;
    }
    return text.size() - end;
}

void trim_end(std::string& out) noexcept { out.resize(out.size() - trailing_white_space(out)); }

// TRUE and FALSE count as literals, and so do parameters: `a = 5` and `a = $1` both become `a =
// $`. Kinds not named here, other keywords included, keep their text.
bool is_literal(SqlTokenKind kind) noexcept {
    switch (kind) {
        case SqlTokenKind::DecimalNumber:
        case SqlTokenKind::RealNumber:
        case SqlTokenKind::IntegerNumber:
        case SqlTokenKind::StringLiteral:
        case SqlTokenKind::BitStringLiteral:
        case SqlTokenKind::HexStringLiteral:
        case SqlTokenKind::NationalStringLiteral:
        case SqlTokenKind::EscapeStringLiteral:
        case SqlTokenKind::UnicodeStringLiteral:
        case SqlTokenKind::DollarStringLiteral:
        case SqlTokenKind::Parameter: return true;
        default: return kind == sql_lexer::keyword::True || kind == sql_lexer::keyword::False;
    }
}

// Tokens that remove the blank before them. Dot and Typecast are also in is_opening, so they join
// both neighbours: `a . b` becomes `a.b`.
bool is_closing(SqlTokenKind kind) noexcept {
    return kind == SqlTokenKind::Comma || kind == SqlTokenKind::Semicolon || kind == SqlTokenKind::Dot ||
           kind == SqlTokenKind::CloseParen || kind == SqlTokenKind::CloseBracket || kind == SqlTokenKind::Typecast;
}

// Tokens that add no blank after them. An opening parenthesis keeps the blank before it, so
// `f(a,b)` becomes `f (a, b)`.
bool is_opening(SqlTokenKind kind) noexcept {
    return kind == SqlTokenKind::Dot || kind == SqlTokenKind::OpenParen || kind == SqlTokenKind::OpenBracket ||
           kind == SqlTokenKind::Typecast;
}

bool ends_with_placeholder(const std::string& out) noexcept {
    return out.size() >= 2 && out[out.size() - 2] == '$' && out.back() == ' ';
}

// `b` must lie between 1 and 63, because a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// The order of the steps in round() is part of the hash: swapping two dependent lines changes
// every published key.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // Mixes in one 8-byte word with a single round, the 1 in SipHash-1-3. The word enters v3
    // before the round and v0 after it.
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

// The result is a view into the caller's text. Blanks and semicolons may be mixed at either end: `
// ; SELECT 1 ; ;` gives `SELECT 1`.
std::string_view trim_query(std::string_view text) noexcept {
    const auto is_trimmed = [](char32_t c) { return c == ';' || is_white_space(c); };
    while (!text.empty()) {
        const CodePoint point = decode(text);
        if (!is_trimmed(point.value)) break;
        text.remove_prefix(point.length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        if (!is_trimmed(decode(text.substr(start)).value)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::optional<std::string> normalize_query(std::string_view text) {
    const std::string_view trimmed = trim_query(text);
    std::string out;
    out.reserve(trimmed.size());
    // The source of the last literal replaced, kept as a view into the caller's text in case AS
    // follows.
    std::string_view saved;
    bool previous_was_as = false;
    sql_lexer::SqlLexer lexer(trimmed);
    for (;;) {
        auto next = sql_lexer::sql_lex(lexer);
        // Two levels: a failed result is a lexer error and discards the output so far, while an
        // empty value inside a good result is the end of the text.
        if (!next) {
            return std::nullopt;
        }
        if (!*next) {
            break;
        }
        const SqlTokenKind kind = (*next)->kind;
        const std::string_view source = trimmed.substr(lexer.match_start(), lexer.position() - lexer.match_start());
        const bool is_as = kind == sql_lexer::keyword::As;
        // A literal that is given an alias keeps its own text. For `SELECT 1 AS x` the output is
        // `select $ ` when AS arrives; the placeholder is cut off and `1 ` put back, and the
        // result is `select 1 as 'x'`.
        if (is_as && ends_with_placeholder(out)) {
            out.resize(out.size() - 2);
            out.append(saved);
            out.push_back(' ');
        }
        // A token straight after AS is an alias and skips this branch even when it is a literal.
        if (!previous_was_as && is_literal(kind)) {
            out.append("$ ");
            saved = source;
            previous_was_as = is_as;
            continue;
        }
        // The previous token left a blank behind it, which must go before closing punctuation is
        // added.
        if (is_closing(kind)) {
            trim_end(out);
        }
        // Aliases are quoted and keep their case; everything else is lower-cased.
        if (previous_was_as) {
            out.push_back('\'');
            out.append(source);
            out.push_back('\'');
        } else {
            append_lower(out, source);
        }
        if (!is_opening(kind)) {
            out.push_back(' ');
        }
        previous_was_as = is_as;
    }
    trim_end(out);
    return out;
}

std::optional<std::string> normalized_query_text(std::string_view text) noexcept {
    try {
        // Comes first because decoding and trimming assume valid UTF-8.
        if (errors::first_invalid_utf8(text)) {
            return std::nullopt;
        }
        return normalize_query(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// SipHash-1-3 fed piece by piece, so that the statement hash needs no
// copy of the text to append its closing byte.
class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
        : state_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL} {}

    // Splitting the input differently does not change the hash. The first byte goes into the
    // lowest bits: `ab` leaves 0x6261 in tail_.
    void write(std::string_view bytes) noexcept {
        length_ += bytes.size();
        for (const char c : bytes) {
            tail_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * tail_length_);
            // A full word is absorbed at once, so tail_length_ stays within 0 to 7 and the shift
            // above within 56 bits.
            if (++tail_length_ == 8) {
                state_.absorb(tail_);
                tail_ = 0;
                tail_length_ = 0;
            }
        }
    }

    std::uint64_t finish() noexcept {
        // At most 7 bytes are left over, so the top byte is free for the length modulo 256. An
        // empty statement, hashed as the single byte FF, ends with the word 0x01000000000000FF.
        // This changes the state, so a hasher gives one hash only.
        state_.absorb(tail_ | (std::uint64_t{length_ & 0xff} << 56));
        state_.v2 ^= 0xff;
        state_.round();
        state_.round();
        state_.round();
        return state_.v0 ^ state_.v1 ^ state_.v2 ^ state_.v3;
    }

private:
    SipState state_;
    std::uint64_t tail_ = 0;
    std::size_t tail_length_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

// Hashes just the given bytes; query_hash of the same text differs, as it adds a closing byte.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept {
    SipHasher13 hasher(k0, k1);
    hasher.write(bytes);
    return hasher.finish();
}

std::uint64_t query_hash(std::string_view normalized) noexcept {
    // The text and one 0xFF byte, as the cluster hashes its list.
    SipHasher13 hasher(0, 0);
    hasher.write(normalized);
    // FF occurs nowhere in valid UTF-8, so it cannot be mistaken for part of the text.
    hasher.write("\xff");
    return hasher.finish();
}

}  // namespace msg_relay
