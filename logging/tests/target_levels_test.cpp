/*
 * Pins down how a target finds its level, and how level names and numbers are parsed. The main
 * table mixes exact targets, nested modules, near misses and targets without an entry.
 */
#include "logging/target_levels.hpp"

#include <gtest/gtest.h>

namespace {

using logging::Level;
using logging::TargetLevels;

TEST(TargetLevels, MostSpecificEntryDecides) {
    // default Warn, tyrn Debug on its four targets, relay Off.
    TargetLevels levels(Level::Warn);
    for (const char* target : {"tyrn", "stats", "servers_pool", "relay"}) {
        levels.set(target, Level::Debug);
    }
    // "relay" already has Debug from the loop, so this also shows that a later call can lower an
    // entry.
    levels.set("relay", Level::Off);
    levels.set("tyrn::handshake", Level::Trace);

    struct Case {
        const char* target;
        Level level;
        bool passes;
    };
    // "tyrn::handshaker" is not covered by "tyrn::handshake", as "r" is no "::", so it gets Debug
    // from "tyrn" and refuses Trace. "tyrnx" and the empty target match no entry and use the
    // default, Warn.
    const Case cases[] = {
        {"tyrn::config", Level::Debug, true},
        {"tyrn::config", Level::Trace, false},
        {"servers_pool", Level::Debug, true},
        {"servers_pool::server::reset", Level::Debug, true},
        {"relay", Level::Error, false},
        {"relay::inner", Level::Error, false},
        {"tyrn::handshake", Level::Trace, true},
        {"tyrn::handshake::scram", Level::Trace, true},
        {"tyrn::handshaker", Level::Trace, false},  // not a module boundary
        {"tyrnx", Level::Info, false},
        {"async_fixed_arena", Level::Warn, true},
        {"async_fixed_arena", Level::Info, false},
        {"", Level::Warn, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levels.passes(c.level, c.target), c.passes) << c.target << " " << static_cast<int>(c.level);
    }
}

TEST(TargetLevels, LaterEntryReplacesEarlierOne) {
    TargetLevels levels(Level::Info);
    levels.set("relay", Level::Debug);
    levels.set("relay", Level::Error);
    EXPECT_EQ(levels.entries().size(), 1U);
    EXPECT_EQ(levels.level_for("relay"), Level::Error);
    // The maximum comes from the default here, because the remaining entry, Error, is stricter
    // than Info.
    EXPECT_EQ(levels.max_level(), Level::Info);
}

TEST(TargetLevels, OffNeverPasses) {
    TargetLevels levels(Level::Trace);
    // Off is a setting, not a severity: even the most permissive default must refuse a record
    // carrying it.
    EXPECT_FALSE(levels.passes(Level::Off, "tyrn"));
}

TEST(Level, NamesInAnyCaseAndIndices) {
    EXPECT_EQ(logging::parse_level_name("debug"), Level::Debug);
    EXPECT_EQ(logging::parse_level_name("Debug"), Level::Debug);
    EXPECT_EQ(logging::parse_level_name("DEBUG"), Level::Debug);
    EXPECT_EQ(logging::parse_level_name("verbose"), std::nullopt);
    EXPECT_EQ(logging::level_from_index(4), Level::Debug);
    // Indices just outside the range at either end yield no value instead of being clamped.
    EXPECT_EQ(logging::level_from_index(6), std::nullopt);
    EXPECT_EQ(logging::level_from_index(-1), std::nullopt);
}

}  // namespace
