/*
 * Turns the program's arguments into either a CommandLine to run with or a ParserExit holding the
 * exit status. Help, version and usage errors are printed here, so the caller only has to exit
 * with the given status. The commit id flag is merely recorded for the caller to act on.
 */
#include "tyrn/startup/command_line.hpp"

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tyrn::startup {

std::variant<CommandLine, ParserExit> parse_command_line(int argc, const char* const* argv,
                                                         std::string_view commit_id) {
    CLI::App app("Ulmar Connection Pool", "tyrn");
    app.set_help_flag("-h,--help", "Prints help information");
    app.set_version_flag("-V,--version", "tyrn " + version_text(commit_id), "Prints version information");
    // A usage error shows the whole usage text, not only a hint.
    app.failure_message(CLI::FailureMessage::help);

    CommandLine parsed;
    // The parser writes straight into `parsed`, so its initial path is both the default shown in
    // the help and the value kept when the option is absent.
    app.add_option("-c,--config", parsed.cfg_path, "Path to configuration file")
        ->type_name("<cfg-path>")
        ->capture_default_str();
    app.add_flag("--commit-id", parsed.print_commit_id, "Print commit id and exit");

    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers must come before the general one; otherwise they would end with status 1.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& request) {
        app.exit(request, std::cout, std::cerr);
        return ParserExit{0};
    } catch (const CLI::CallForVersion& request) {
        app.exit(request, std::cout, std::cerr);
        return ParserExit{0};
    } catch (const CLI::ParseError& error) {
        // CLI11's own exit code, which differs by kind of error, is dropped: each usage error ends
        // with 1.
        app.exit(error, std::cout, std::cerr);
        return ParserExit{1};
    }
    return parsed;
}

}  // namespace tyrn::startup
