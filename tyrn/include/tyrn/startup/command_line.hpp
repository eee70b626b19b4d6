#pragma once
// The command line of `tyrn`: `-c/--config <cfg-path>` (default
// "config.yaml") and `--commit-id`, plus the parser's help and version flags.

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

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

// "1.5.3, commit <id>", the version both programs print. Inline, so that the
// control client shares it without linking the pooler's start-up.
inline std::string version_text(std::string_view commit_id) { return fmt::format("1.5.3, commit {}", commit_id); }

std::variant<CommandLine, ParserExit> parse_command_line(int argc, const char* const* argv, std::string_view commit_id);

}  // namespace tyrn::startup
