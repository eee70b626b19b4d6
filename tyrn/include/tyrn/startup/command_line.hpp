#pragma once
// The command line of `tyrn`: `-c/--config <cfg-path>` (default
// "config.yaml") and `--commit-id`, plus the parser's help and version flags.

#include <string>
#include <string_view>
#include <variant>

namespace tyrn::startup {

struct CommandLine {
    std::string cfg_path = "config.yaml";
    bool print_commit_id = false;
};

// The parser answered by itself (help, version or a usage error, already
// written out); the process ends with this status.
struct ParserExit {
    int status = 0;
};

std::string version_text(std::string_view commit_id);

std::variant<CommandLine, ParserExit> parse_command_line(int argc, const char* const* argv,
                                                         std::string_view commit_id);

}  // namespace tyrn::startup
