// Lexing speed over statements of the shapes a pooler sees: short OLTP
// queries, long multi-row inserts full of literals, and function bodies in
// dollar quotes.

#include <cstddef>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "sql_lexer/lexer.hpp"

namespace {

// Each benchmark builds its statement once and passes it to a shared loop, which lexes the whole
// text with a fresh lexer on every iteration. Tokens are pulled one at a time until the lexer
// returns an error or no token, and only their count is kept. Throughput comes from the
// statement's size, and the last pass's count is reported beside it.
std::size_t lex_to_end(std::string_view statement) {
    sql_lexer::SqlLexer lexer(statement);
    std::size_t tokens = 0;
    for (;;) {
        const auto result = sql_lex(lexer);
        if (!result || !result->has_value()) {
            return tokens;
        }
        ++tokens;
    }
}

void run(benchmark::State& state, const std::string& statement) {
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = lex_to_end(statement);
        // Keeps the compiler from dropping the lexing as unused work.
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * statement.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

void ShortSelect(benchmark::State& state) {
    static const std::string statement =
        "SELECT u.id, u.name, o.total FROM users u JOIN orders o ON o.user_id = u.id "
        "WHERE u.id = $1 AND o.created_at >= now() - interval '7 days' ORDER BY o.created_at DESC LIMIT 20";
    run(state, statement);
}

void LongInsert(benchmark::State& state) {
    // Static, so repeated calls by the library reuse the text.
    static const std::string statement = [] {
        std::string text = "INSERT INTO measurements (sensor, taken_at, value, note) VALUES ";
        for (int i = 0; i < 500; ++i) {
            text += (i ? ", " : "");
            // Row 61 gives (61, '2024-01-01 00:00:1', 61.25e-3, E'row\'s note'); the one backslash
            // left escapes the quote because of the E prefix.
            text += "(" + std::to_string(i) + ", '2024-01-01 00:00:" + std::to_string(i % 60) + "', " +
                    std::to_string(i) + ".25e-3, E'row\\'s note')";
        }
        return text;
    }();
    run(state, statement);
}

void FunctionBody(benchmark::State& state) {
    static const std::string statement = [] {
        std::string text = "CREATE FUNCTION f(x int) RETURNS int AS $body$\n";
        for (int i = 0; i < 200; ++i) {
            text += "  -- step " + std::to_string(i) + "\n  x := x + " + std::to_string(i) + "; /* note */\n";
        }
        // The tag must match the opening $body$ to end the quoted body.
        return text + "$body$ LANGUAGE plpgsql";
    }();
    run(state, statement);
}

BENCHMARK(ShortSelect);
BENCHMARK(LongInsert);
BENCHMARK(FunctionBody);

}  // namespace
