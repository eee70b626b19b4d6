// Parses the control client's arguments with CLI11.
#include "command_line.hpp"

#include <array>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tyrn::ctrl {

namespace {

// Declares the options and subcommands to CLI11, parses, and returns either the address with the
// chosen command or an exit status after printing. CLI11 reports help, version and usage errors by
// throwing, and the handlers turn these into statuses 0 and 1. The help subcommand and a missing
// subcommand get through the parser and are dealt with afterwards.
constexpr std::string_view default_address = "127.0.0.1:1512";
constexpr std::string_view subcommand_version = "1.5.3";

struct Subcommand {
    std::string_view name;
    std::string_view about;
    control::ControlCommand command;
};

// The position in this table links a parsed subcommand to its command, so registration must follow
// the same order.
constexpr std::array<Subcommand, 3> subcommands = {{
    {"quit", "Quit the server", control::ControlCommand::Quit},
    {"clients", "List connected clients", control::ControlCommand::Clients},
    {"servers", "List backend servers", control::ControlCommand::Servers},
}};

// The message of the socket-address parser, which CLI11 reports as an
// invalid value for `address`.
std::string check_socket_address(const std::string& text) {
    // CLI11 takes an empty string as acceptance and other text as the reason for refusal.
    return connection::IpSocketAddress::parse(text) ? std::string() : std::string("invalid socket address syntax");
}

}  // namespace

std::variant<CtrlCommandLine, startup::ParserExit> parse_command_line(int argc, const char* const* argv,
                                                                      std::string_view commit_id) {
    CLI::App app("TYRN control helper", "tyrn-ctrl");
    app.set_help_flag("-h,--help", "Prints help information");
    app.set_version_flag("-V,--version", "tyrn-ctrl " + startup::version_text(commit_id), "Prints version information");
    // A usage error shows the program's help, also when a subcommand was
    // named: the address it refuses belongs to the program.
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        return "ERROR: " + error.get_name() + ": " + error.what() + "\n" +
               failed->get_formatter()->make_help(failed, failed->get_name(), CLI::AppFormatMode::Normal);
    });
    // Zero subcommands are let through, so that case reaches the help text at the end of the
    // function.
    app.require_subcommand(0, 1);

    // The default stays in place when no address is given. It must itself be a valid socket
    // address, because the result is dereferenced below without a test.
    std::string address_text(default_address);
    app.add_option("address", address_text, "TYRN control address")
        ->type_name("<address>")
        ->capture_default_str()
        ->check(CLI::Validator(check_socket_address, "SOCKET ADDRESS", "socket address"));

    // Filled in step with the subcommands table; help is left out, having no control command.
    std::vector<CLI::App*> commands;
    for (const auto& sub : subcommands) {
        CLI::App* command = app.add_subcommand(std::string(sub.name), std::string(sub.about));
        command->set_help_flag("-h,--help", "Prints help information");
        command->set_version_flag("-V,--version", fmt::format("tyrn-ctrl-{} {}", sub.name, subcommand_version),
                                  "Prints version information");
        commands.push_back(command);
    }
    // `help` alone shows the program's help, `help <subcommand>` that one's.
    CLI::App* help = app.add_subcommand("help", "Prints this message or the help of the given subcommand(s)");
    // Stays empty for a bare help, which is how the two forms are told apart.
    std::optional<std::string> help_topic;
    help->add_option("subcommand", help_topic, "The subcommand whose help message to display");

    // The help and version exceptions derive from ParseError, so their handlers must come first or
    // both requests would end with status 1.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& request) {
        app.exit(request, std::cout, std::cerr);
        return startup::ParserExit{0};
    } catch (const CLI::CallForVersion& request) {
        app.exit(request, std::cout, std::cerr);
        return startup::ParserExit{0};
    } catch (const CLI::ParseError& error) {
        app.exit(error, std::cout, std::cerr);
        // The status is 1 for every usage error, whatever code CLI11 returns from exit.
        return startup::ParserExit{1};
    }

    const auto formatter = app.get_formatter();
    if (help->parsed()) {
        if (!help_topic) {
            std::cout << formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
            return startup::ParserExit{0};
        }
        // Only the table's subcommands are searched, so "help help" ends in the error below with
        // status 1.
        for (const CLI::App* command : commands) {
            if (command->get_name() == *help_topic) {
                // The program name is put in front, so the usage line for quit starts with
                // "tyrn-ctrl quit".
                std::cout << formatter->make_help(command, app.get_name() + " " + command->get_name(),
                                                  CLI::AppFormatMode::Normal);
                return startup::ParserExit{0};
            }
        }
        std::cerr << "error: '" << *help_topic << "' isn't a valid subcommand\n\n"
                  << formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
        return startup::ParserExit{1};
    }
    // At most one subcommand can have been parsed, so the first match is the only one. Index 1,
    // for example, is clients in both lists.
    for (std::size_t k = 0; k < commands.size(); ++k) {
        if (commands[k]->parsed()) {
            return CtrlCommandLine{*connection::IpSocketAddress::parse(address_text), subcommands[k].command};
        }
    }
    // No subcommand: the help text, as for a usage error.
    std::cerr << formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    // Parsing succeeded, but with no command to send the run still counts as failed, and the help
    // goes to standard error.
    return startup::ParserExit{1};
}

}  // namespace tyrn::ctrl
