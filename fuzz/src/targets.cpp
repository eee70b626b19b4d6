// The table of fuzz targets and the failure exit they share.
#include "fuzz/targets.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// The names do more than select a target: the replay test uses them as directory names under
// `corpus` and `regressions` and as test name suffixes, so renaming one means moving its inputs
// too.
constexpr std::array targets{
    Target{"startup", startup},
    Target{"client_messages", client_messages},
    Target{"server_messages", server_messages},
    Target{"scram_server", scram_server},
    Target{"scram_client", scram_client},
    Target{"control_frames", control_frames},
    Target{"config_text", config_text},
    Target{"collector_reply", collector_reply},
    Target{"patroni_status", patroni_status},
    Target{"sql_lexer", sql_lexer},
    Target{"kolda_datagram", kolda_datagram},
    Target{"kolda_rest_body", kolda_rest_body},
    Target{"kolda_settings", kolda_settings},
};

}  // namespace

std::span<const Target> all_targets() { return targets; }

// Gives a pointer into the static table, valid for the whole run, or null when no name matches
// exactly.
const Target* find_target(std::string_view name) {
    for (const Target& target : targets) {
        if (target.name == name) {
            return &target;
        }
    }
    return nullptr;
}

// Aborts instead of returning, so callers need no path after it. The explicit length is needed
// because a view may lack a closing NUL.
void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz target rule broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace fuzz
