/*
 * Formats an error and its chain of sources as the text shown when the program ends. The outermost
 * message comes first, then the causes from nearest to deepest under their own heading, with
 * continuation lines indented to stay below their cause. An error without a source gives a single
 * "Error: ..." entry and no heading.
 */
#include "tyrn/startup/exit_report.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tyrn::startup {

namespace {

// The message's first line as it is, later lines after `indent`.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
    std::size_t start = 0;
    for (;;) {
        const auto newline = message.find('\n', start);
        // The piece stops short of the newline, which is added back together with the indent:
        // "a\nb" with four spaces gives "a", a newline, then "    b".
        out.append(message.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start));
        if (newline == std::string_view::npos) {
            return;
        }
        out.push_back('\n');
        out.append(indent);
        start = newline + 1;
    }
}

}  // namespace

std::string exit_report(const errors::Error& error) {
    std::string out = "Error: " + error.message();
    std::vector<std::string> causes;
    for (const errors::Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
        causes.push_back(cause->message());
    }
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        // A lone cause gets no number; two or more are numbered from 0.
        if (causes.size() == 1) {
            out += "\n    ";
            append_indented(out, causes.front(), "    ");
        } else {
            for (std::size_t index = 0; index < causes.size(); ++index) {
                // The index is padded to five places and followed by a colon and a space, seven
                // characters in all, which matches the seven-space indent below.
                out += fmt::format("\n{:>5}: ", index);
                append_indented(out, causes[index], "       ");
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace tyrn::startup
