/*
 * Converts log levels to and from names and numbers through one table, in which a level's numeric
 * value is its index. The table must therefore keep the order of the enum and have an entry for
 * each level.
 */
#include "logging/level.hpp"

#include <array>
#include <cctype>

namespace logging {

namespace {
constexpr std::array<std::string_view, 6> level_names = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
}

std::string_view level_name(Level level) { return level_names[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level_name(std::string_view name) {
    for (std::size_t index = 0; index < level_names.size(); ++index) {
        const std::string_view candidate = level_names[index];
        if (candidate.size() != name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            // The table is in upper case, so only the input is raised. The cast matters because
            // `toupper` is undefined for negative char values.
            same = std::toupper(static_cast<unsigned char>(name[i])) == candidate[i];
        }
        if (same) {
            return static_cast<Level>(index);
        }
    }
    return std::nullopt;
}

std::optional<Level> level_from_index(long long index) {
    // The size is cast to signed so that -1 compares as negative; -1 and 6 both give nullopt.
    if (index < 0 || index >= static_cast<long long>(level_names.size())) {
        return std::nullopt;
    }
    return static_cast<Level>(index);
}

}  // namespace logging
