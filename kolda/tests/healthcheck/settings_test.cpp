/*
 * Checks how the health check settings are read from text, which defaults they have and what a
 * newly created state holds. Each table row pairs a text with either the fields it changes or the
 * message it is refused with, and the parameterised test runs the reader on it. The state test
 * needs no runtime, because it only uses calls that do not wait.
 */
#include "kolda/healthcheck/settings.hpp"

#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "kolda/healthcheck/state.hpp"
#include "testkit/settings_table.hpp"

namespace kolda::healthcheck {
namespace {

using config_reader::Duration;

using Rows = testkit::SettingsTable<HealthCheckCfg>;
constexpr auto accepted = Rows::accepted;
constexpr auto refused = Rows::refused;

class HealthCheckSettings : public Rows {};

TEST_P(HealthCheckSettings, ReadToTheirValueOrMessage) { check(read_healthcheck_config); }

// The settings may be a mapping or a sequence in the order user, database, interval. A shorter
// sequence leaves the remaining fields alone, so `[probe]` sets just the user, while a fourth
// element is refused. A duration needs a unit: `1 min` gives 60 seconds and the integer `5` is
// refused. `0s` is well formed, but the interval must not be zero.
INSTANTIATE_TEST_SUITE_P(
    Table, HealthCheckSettings,
    ::testing::Values(accepted("{}"),
                      accepted("interval: 10 sec", [](auto& c) { c.interval = Duration::from_secs(10); }),
                      accepted("{db-user: probe, db-name: postgres}",
                               [](auto& c) {
                                   c.db_user = "probe";
                                   c.db_name = "postgres";
                               }),
                      accepted("[probe]", [](auto& c) { c.db_user = "probe"; }),
                      accepted("[probe, postgres, 1 min]",
                               [](auto& c) {
                                   c.db_user = "probe";
                                   c.db_name = "postgres";
                                   c.interval = Duration::from_secs(60);
                               }),
                      refused("password: x",
                              "unknown field `password`, expected one of `db-user`, `db-name`, `interval`"),
                      refused("{db-user: a, db-user: b}", "duplicate field `db-user`"),
                      refused("interval: 5", "invalid type: integer `5`, expected a duration"),
                      refused("interval: soon", "invalid value: string \"soon\", expected a duration"),
                      refused("interval: 0s", "invalid value: string \"0s\", expected a non-zero `interval`"),
                      refused("db-user: 5", "invalid type: integer `5`, expected a string"),
                      refused("[a, b, 5s, d]", "invalid length 4, expected 3 elements in sequence"),
                      refused("~", "invalid type: unit value, expected struct HealthCheckCfg"),
                      refused("velk", "invalid type: string \"velk\", expected struct HealthCheckCfg")));

TEST(HealthCheckSettings, DefaultsAreVelkVintrelAndFiveSeconds) {
    const HealthCheckCfg c;
    EXPECT_EQ(c.db_user, "velk");
    EXPECT_EQ(c.db_name, "vintrel");
    EXPECT_EQ(c.interval, Duration::from_secs(5));
}

TEST(HealthCheckState, CopiesTheTableAndStartsEnabled) {
    auto [commands, receiver] = runtime::mpsc::unbounded<cluster::NodeCommand>();
    NodeTable nodes;
    const auto state = HealthCheckState::create(HealthCheckCfg{}, commands, nodes);
    // Added to the caller's map after `create`, so the state's table would show this node if it
    // referred to that map.
    nodes.emplace(state::NodeId{1}, state::NodeAddress{});
    EXPECT_TRUE(state->enabled.load());
    // The table sits behind a lock that nothing else holds here, so `try_lock` must succeed. The
    // lock is kept until the test ends, and the double dereference goes through the optional and
    // then the guard.
    auto table = state->nodes.try_lock();
    ASSERT_TRUE(table);
    EXPECT_TRUE((*table)->empty());
    EXPECT_EQ(*state->settings, HealthCheckCfg{});

    // A cycle's result reaches the node's command channel.
    ASSERT_TRUE(state->commands.send(cluster::NodeCommand::SetMissingVelk{state::NodeSet{state::NodeId{2}}}));
    // The command is already queued by the send above, so it can be taken without waiting.
    auto sent = receiver.try_recv();
    ASSERT_TRUE(sent);
    auto* missing = sent->get_if<cluster::NodeCommand::SetMissingVelk>();
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->ids, (state::NodeSet{state::NodeId{2}}));
}

}  // namespace
}  // namespace kolda::healthcheck
