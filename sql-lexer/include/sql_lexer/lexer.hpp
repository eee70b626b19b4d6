#pragma once
// Splits an SQL statement into tokens, one call at a time. White space and
// comments yield no tokens. The lexer keeps only its position (and where
// a run of + and - it has scanned ends), allocates nothing, never reads
// outside the statement, whatever its bytes, and takes time linear in the
// statement's length.

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.hpp"
#include "sql_lexer/keywords.hpp"
#include "sql_lexer/lex_error.hpp"
#include "sql_lexer/token.hpp"

namespace sql_lexer {

class SqlLexer {
public:
    // The statement must outlive the lexer and its tokens' use.
    explicit SqlLexer(std::string_view input) noexcept : input_(input) {}

    std::string_view input() const noexcept { return input_; }
    // Offset of the next byte to read.
    std::uint64_t position() const noexcept { return position_; }
    // Where the text matched by the last step begins, past the blanks and
    // comments it skipped. With `position()` it bounds the whole match of
    // the last token, delimiters included (a quoted token's span leaves
    // them out).
    std::uint64_t match_start() const noexcept { return match_start_; }

private:
    friend errors::Result<std::optional<SqlToken>, SqlLexError> sql_lex(SqlLexer& lexer);

    std::string_view input_;
    std::uint64_t position_ = 0;
    std::uint64_t match_start_ = 0;
    // Tokens that start before this offset, on a + or -, lie in a run of
    // + and - already scanned to its end: each is that one character.
    std::uint64_t sign_run_end_ = 0;
};

// The next token, nothing at the end of the input, or an error. Each call
// that yields a token or a digit error moves the position forward; after
// `Unterminated` the position is at the end of the input.
errors::Result<std::optional<SqlToken>, SqlLexError> sql_lex(SqlLexer& lexer);

}  // namespace sql_lexer
