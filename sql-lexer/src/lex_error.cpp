/*
 * Gives each error kind a fixed sentence; the offsets are not part of it.
 */
#include "sql_lexer/lex_error.hpp"

namespace sql_lexer {

std::string SqlLexError::message() const {
    switch (kind_) {
        case Kind::Unterminated: return "Unterminated comment or quoted text";
        case Kind::InvalidBinaryDigit: return "Invalid binary digit in a bit string";
        case Kind::InvalidHexDigit: return "Invalid hexadecimal digit in a hex string";
    }
    // Reached only when `kind_` matches no enumerator, since each case returns.
    return "Unterminated comment or quoted text";
}

}  // namespace sql_lexer
