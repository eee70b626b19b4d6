#pragma once
// Why the lexer could not go on with a statement.

#include <cstdint>
#include <string>

#include "errors/error.hpp"

namespace sql_lexer {

class SqlLexError final : public errors::Error {
public:
    enum class Kind {
        Unterminated,        // a block comment, quoted or dollar-quoted text without its end
        InvalidBinaryDigit,  // a byte other than 0 or 1 in B'...'
        InvalidHexDigit,     // a byte other than a hexadecimal digit in X'...'
    };

    static SqlLexError unterminated() { return SqlLexError(Kind::Unterminated, 0, 0); }
    static SqlLexError invalid_binary_digit(std::uint64_t offset, std::uint64_t closing_offset) {
        return SqlLexError(Kind::InvalidBinaryDigit, offset, closing_offset);
    }
    static SqlLexError invalid_hex_digit(std::uint64_t offset, std::uint64_t closing_offset) {
        return SqlLexError(Kind::InvalidHexDigit, offset, closing_offset);
    }

    Kind kind() const noexcept { return kind_; }
    // For the digit kinds: the offset of the first offending byte and of the
    // closing apostrophe. Zero for `Unterminated`.
    std::uint64_t offset() const noexcept { return offset_; }
    std::uint64_t closing_offset() const noexcept { return closing_offset_; }

    std::string message() const override;

    friend bool operator==(const SqlLexError& a, const SqlLexError& b) noexcept {
        return a.kind_ == b.kind_ && a.offset_ == b.offset_ && a.closing_offset_ == b.closing_offset_;
    }

private:
    SqlLexError(Kind kind, std::uint64_t offset, std::uint64_t closing_offset)
        : kind_(kind), offset_(offset), closing_offset_(closing_offset) {}

    Kind kind_;
    std::uint64_t offset_;
    std::uint64_t closing_offset_;
};

}  // namespace sql_lexer
