/*
 * Decides which level applies to a log target from a default and a list of target prefixes. The
 * longest prefix that ends on a "::" boundary wins, whatever the order of the entries.
 */
#include "logging/target_levels.hpp"

#include <algorithm>

namespace logging {

namespace {

// `prefix` covers `target` when they are equal or `target` continues with "::".
bool covers(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) {
        return false;
    }
    // "tyrn" covers "tyrn::config" but not "tyrnx", whose remainder is "x".
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

void TargetLevels::set(std::string target, Level level) {
    for (auto& entry : entries_) {
        // Replacing in place keeps one entry per target, so two covering entries can't have the
        // same length.
        if (entry.first == target) {
            entry.second = level;
            return;
        }
    }
    entries_.emplace_back(std::move(target), level);
}

Level TargetLevels::level_for(std::string_view target) const {
    const std::pair<std::string, Level>* best = nullptr;
    for (const auto& entry : entries_) {
        if (covers(entry.first, target) && (best == nullptr || entry.first.size() > best->first.size())) {
            best = &entry;
        }
    }
    return best != nullptr ? best->second : default_;
}

Level TargetLevels::max_level() const {
    // Starts from the default, which still applies to targets without an entry; the result bounds
    // what any target can let through.
    Level level = default_;
    for (const auto& entry : entries_) {
        level = std::max(level, entry.second);
    }
    return level;
}

}  // namespace logging
