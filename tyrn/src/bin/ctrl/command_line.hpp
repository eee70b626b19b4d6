#pragma once
// The command line of `tyrn-ctrl`: an optional control address (default
// "127.0.0.1:1512"; an IP address and a port, never a host name), then
// exactly one of the subcommands `quit`, `clients`, `servers`. The parser
// answers help, version and usage errors itself.
//
//   auto parsed = tyrn::ctrl::parse_command_line(argc, argv, commit_id);
//   if (auto* exit = std::get_if<tyrn::startup::ParserExit>(&parsed)) return exit->status;

#include <string_view>
#include <variant>

#include "connection/address.hpp"
#include "tyrn/control/protocol.hpp"
#include "tyrn/startup/command_line.hpp"

namespace tyrn::ctrl {

struct CtrlCommandLine {
    connection::IpSocketAddress address;
    control::ControlCommand command;
};

// Help and version text go to standard output with status 0; a usage error,
// or no subcommand at all (the help text), to standard error with status 1.
std::variant<CtrlCommandLine, startup::ParserExit> parse_command_line(int argc, const char* const* argv,
                                                                      std::string_view commit_id);

}  // namespace tyrn::ctrl
