// The control client's multi-line rendering of a reply.
#include "tyrn/control/pretty.hpp"

#include <string_view>

#include "stats/types.hpp"

namespace tyrn::control {

namespace {

// One level of indentation; every depth below counts in these steps.
constexpr std::string_view step = "    ";

// Appends "\n", `depth` steps of indentation, `text` and ",".
void field_line(std::string& out, std::size_t depth, std::string_view text) {
    // The line break goes in front, so the caller can continue directly after an opening such as
    // `Error(`, and the finished text has no trailing newline.
    out += '\n';
    for (std::size_t k = 0; k < depth; ++k) {
        out += step;
    }
    out += text;
    out += ',';
}

// Differs from field_line in adding no comma: the caller appends one where the closed block is
// itself an element.
void close_line(std::string& out, std::size_t depth, std::string_view text) {
    out += '\n';
    for (std::size_t k = 0; k < depth; ++k) {
        out += step;
    }
    out += text;
}

// `ConnectionStats { address: A, }` opened on the current line at `depth`.
void connection_stats(std::string& out, std::size_t depth, const stats::ConnectionStats& stats) {
    // Writes no indentation before the opening, so the caller must already stand at `depth`; the
    // closing brace returns to that column.
    out += "ConnectionStats {";
    field_line(out, depth + 1, "address: " + stats.address.debug_string());
    close_line(out, depth, "}");
}

// One element of a server list, opened on the current line at `depth`.
void server_state(std::string& out, std::size_t depth, const stats::ServerState& state) {
    using Kind = stats::ServerState::Kind;
    switch (state.kind()) {
        case Kind::Establishing:
            out += "Establishing(";
            field_line(out, depth + 1, state.address().debug_string());
            break;
        case Kind::Error:
            out += "Error(";
            field_line(out, depth + 1, state.address().debug_string());
            field_line(out, depth + 1, stats::quoted(state.get_if<stats::ServerState::Error>()->text));
            break;
        // Both kinds hold nested stats and differ only in the name. At depth 2 the nested block
        // opens at 12 spaces, its address stands at 16, its brace closes at 12 and the outer
        // parenthesis at 8.
        case Kind::Waiting:
        case Kind::Active: {
            out += state.kind() == Kind::Waiting ? "Waiting(" : "Active(";
            const auto& stats = state.kind() == Kind::Waiting ? state.get_if<stats::ServerState::Waiting>()->stats
                                                              : state.get_if<stats::ServerState::Active>()->stats;
            out += '\n';
            for (std::size_t k = 0; k < depth + 1; ++k) {
                out += step;
            }
            connection_stats(out, depth + 1, stats);
            out += ',';
            break;
        }
    }
    close_line(out, depth, ")");
}

// `Name(\n    [ ... ],\n)` for a reply that holds a list.
template <typename T, typename Element>
std::string list_reply(std::string_view name, const std::vector<T>& items, Element element) {
    std::string out(name);
    out += "(\n";
    out += step;
    // An empty list stays on one line: no clients gives `Clients(`, then an indented `[],`, then
    // `)`.
    if (items.empty()) {
        out += "[],";
    } else {
        out += '[';
        for (const auto& item : items) {
            out += '\n';
            out += step;
            out += step;
            // The depth of 2 must match the two steps just written, since the element places its
            // own inner and closing lines by it.
            element(out, 2, item);
            out += ',';
        }
        close_line(out, 1, "],");
    }
    close_line(out, 0, ")");
    return out;
}

}  // namespace

std::string pretty_debug_string(const ControlReply& reply) {
    if (const auto* clients = reply.get_if<ControlReply::Clients>()) {
        return list_reply("Clients", clients->clients, connection_stats);
    }
    if (const auto* servers = reply.get_if<ControlReply::Servers>()) {
        return list_reply("Servers", servers->servers, server_state);
    }
    return "Quit";
}

}  // namespace tyrn::control
