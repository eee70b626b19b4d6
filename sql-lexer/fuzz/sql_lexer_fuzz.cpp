// libFuzzer entry: any bytes must lex without reading outside them and with
// every step keeping the lexer's rules.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "../tests/lex_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string violation = sql_lexer::checks::lexing_violation(input, false);
    if (!violation.empty()) {
        std::fprintf(stderr, "%s\n", violation.c_str());
        __builtin_trap();
    }
    return 0;
}
