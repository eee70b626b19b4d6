// Fuzz target: the SQL lexer behind statement hashing, on any bytes, with the
// rules every lexing step keeps.
#include <string>
#include <string_view>

#include "../../sql-lexer/tests/lex_invariants.hpp"
#include "fuzz/targets.hpp"

namespace fuzz {

void sql_lexer(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const std::string violation = sql_lexer::checks::lexing_violation(text, false);
    if (!violation.empty()) {
        fail(violation);
    }
}

}  // namespace fuzz
