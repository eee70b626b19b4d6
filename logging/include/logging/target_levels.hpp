#pragma once
// Per-target levels: a default, and entries for module paths. A record's
// target is its module path; the most specific entry that names the target or
// a leading part of it ending just before "::" decides.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/level.hpp"

namespace logging {

class TargetLevels {
public:
    explicit TargetLevels(Level default_level = Level::Info) : default_(default_level) {}

    // Adding an entry for a target that already has one replaces it.
    void set(std::string target, Level level);

    Level level_for(std::string_view target) const;
    bool passes(Level level, std::string_view target) const {
        return level != Level::Off && level <= level_for(target);
    }

    // The most verbose level any target can have: a fast first check.
    Level max_level() const;

    Level default_level() const { return default_; }
    const std::vector<std::pair<std::string, Level>>& entries() const { return entries_; }

private:
    Level default_;
    std::vector<std::pair<std::string, Level>> entries_;
};

}  // namespace logging
