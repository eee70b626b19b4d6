#include "kolda/healthcheck/settings.hpp"

#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "config_reader/parse.hpp"
#include "kolda/healthcheck/state.hpp"

namespace kolda::healthcheck {
namespace {

using config_reader::Duration;

std::variant<HealthCheckCfg, std::string> read(const std::string& yaml) {
    auto document = config_reader::parse_document(yaml);
    if (!document) {
        return document.error().text();
    }
    auto config = read_healthcheck_config(*document);
    if (!config) {
        return config.error().text();
    }
    return *config;
}

struct Case {
    std::string yaml;
    std::function<void(HealthCheckCfg&)> change;  // unset: refused
    std::string message;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.yaml; }
};

Case accepted(
    std::string yaml, std::function<void(HealthCheckCfg&)> change = [](HealthCheckCfg&) {}) {
    return Case{std::move(yaml), std::move(change), ""};
}
Case refused(std::string yaml, std::string message) { return Case{std::move(yaml), nullptr, std::move(message)}; }

class HealthCheckSettings : public ::testing::TestWithParam<Case> {};

TEST_P(HealthCheckSettings, ReadToTheirValueOrMessage) {
    const Case& c = GetParam();
    const auto result = read(c.yaml);
    if (!c.change) {
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted";
        EXPECT_EQ(std::get<std::string>(result), c.message);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<HealthCheckCfg>(result)) << std::get<std::string>(result);
    HealthCheckCfg expected;
    c.change(expected);
    EXPECT_EQ(std::get<HealthCheckCfg>(result), expected);
}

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
    nodes.emplace(state::NodeId{1}, state::NodeAddress{});
    EXPECT_TRUE(state->enabled.load());
    auto table = state->nodes.try_lock();
    ASSERT_TRUE(table);
    EXPECT_TRUE((*table)->empty());
    EXPECT_EQ(*state->settings, HealthCheckCfg{});

    // A cycle's result reaches the node's command channel.
    ASSERT_TRUE(state->commands.send(cluster::NodeCommand::SetMissingVelk{state::NodeSet{state::NodeId{2}}}));
    auto sent = receiver.try_recv();
    ASSERT_TRUE(sent);
    auto* missing = sent->get_if<cluster::NodeCommand::SetMissingVelk>();
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->ids, (state::NodeSet{state::NodeId{2}}));
}

}  // namespace
}  // namespace kolda::healthcheck
