#pragma once
// The fuzz targets: one entry per parser of outside input, called with one
// input's bytes. An entry returns normally for any input the parser refuses
// or accepts; a broken rule of the parser (a round trip that changes the
// value, say) ends the process through `fail`, as a sanitizer report does.
//
//   for (const fuzz::Target& target : fuzz::all_targets()) target.run(bytes);
//
// The libFuzzer programs (the fuzzing build) and the replay test of the
// kept inputs (every build) call the same entries.
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

using Input = std::span<const std::uint8_t>;

struct Target {
    // Also the name of its corpus and regression directories and of the
    // program `fuzz-<name>`.
    std::string_view name;
    void (*run)(Input input);
};

std::span<const Target> all_targets();
// Nothing when no target has that name.
const Target* find_target(std::string_view name);

// Writes "fuzz target rule broken: <what>" to standard error and aborts.
[[noreturn]] void fail(std::string_view what);

// The entries.
void startup(Input input);
void client_messages(Input input);
void server_messages(Input input);
void scram_server(Input input);
void scram_client(Input input);
void control_frames(Input input);
void config_text(Input input);
void collector_reply(Input input);
void patroni_status(Input input);
void sql_lexer(Input input);
void kolda_datagram(Input input);
void kolda_rest_body(Input input);
void kolda_settings(Input input);

}  // namespace fuzz
