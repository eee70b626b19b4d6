/*
 * Gives control messages a compact one-line text. A command becomes its bare name, and a reply its
 * name followed by the bracketed list it carries, if it has one.
 */
#include "tyrn/control/protocol.hpp"

#include <fmt/format.h>

namespace tyrn::control {

namespace {
template <typename T>
std::string list_text(const std::vector<T>& items) {
    std::string out = "[";
    // The separator goes before each item but the first: two items give `[A, B]`, none gives `[]`.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += items[i].debug_string();
    }
    out += "]";
    return out;
}
}  // namespace

std::string_view command_name(ControlCommand command) {
    switch (command) {
        case ControlCommand::Clients: return "Clients";
        case ControlCommand::Servers: return "Servers";
        case ControlCommand::Quit: return "Quit";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Unknown";
}

std::string ControlReply::debug_string() const {
    switch (kind()) {
        case Kind::Clients: return fmt::format("Clients({})", list_text(std::get<Clients>(variant_).clients));
        case Kind::Servers: return fmt::format("Servers({})", list_text(std::get<Servers>(variant_).servers));
        case Kind::Quit: break;
    }
    return "Quit";
}

std::string debug_string(const ControlMessage& message) {
    if (const auto* command = std::get_if<ControlCommand>(&message)) {
        return std::string(command_name(*command));
    }
    return std::get<ControlReply>(message).debug_string();
}

}  // namespace tyrn::control
