/*
 * Feeds YAML texts to visit_vintrel_config and compares either the settings that come out or the
 * message of the refusal. The table suite hands its rows to the check of the shared Rows base: an
 * accepted row states its differences from the defaults, a refused row states the message. Since
 * the expected side of a row starts from those same defaults, the table cannot tell whether a
 * default is right. A separate test therefore spells the default values out, and also compares a
 * clone with its source.
 */
#include "servers_pool/config/vintrel.hpp"

#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "testkit/settings_table.hpp"


namespace servers_pool::config {
namespace {

using config_reader::Duration;

using Rows = testkit::SettingsTable<VintrelConfig>;
constexpr auto accepted = Rows::accepted;
constexpr auto refused = Rows::refused;

class VintrelSettings : public Rows {};

// Accepted rows change the defaults with ip 10.0.0.5.
TEST_P(VintrelSettings, ReadToTheirValueOrMessage) {
    check(
        visit_vintrel_config,
        [](const VintrelConfig& got, const VintrelConfig& expected) {
            // The node settings are compared as a whole, so a value that lands in a node field the
            // row did not mention fails the row too.
            EXPECT_EQ(got.node, expected.node);
            EXPECT_EQ(got.readonly_statements_poll_period, expected.readonly_statements_poll_period);
            EXPECT_EQ(got.healthcheck, expected.healthcheck);
        },
        [](VintrelConfig& expected) {
            // Comes before a row's own change: the `::1` row sets ip again and has to win over
            // this 10.0.0.5.
            expected.node.ip = connection::IpAddress::v4({10, 0, 0, 5});
        });
}

// Top-level spelling matters: `hello-retry-interval` takes hyphens,
// `readonly_statements_poll_period` underscores. With the separators swapped they count as unknown
// top-level keys, which are skipped, so the 9s and 3s of the third accepted row leave the defaults
// of 1 s and 15 s. Inside `udp.socket` and `healthcheck` an unknown key is refused instead. The
// text of ip is judged after the other fields are read: `{ip: x, readonly_statements_poll_period:
// 15}` complains about 15, not about x.
INSTANTIATE_TEST_SUITE_P(
    Table, VintrelSettings,
    ::testing::Values(
        accepted("{ip: 10.0.0.5}"), accepted("{ip: 10.0.0.5, udp: {}, healthcheck: {}}"),
        accepted("{ip: 10.0.0.5, hello_retry_interval: 9s, readonly-statements-poll-period: 3s, cluster_name: c, "
                 "5: x}"),
        accepted("{ip: '::1'}", [](auto& c) { c.node.ip = *connection::IpAddress::parse("::1"); }),
        accepted("{hello-retry-interval: 250ms, ip: 10.0.0.5, readonly_statements_poll_period: 1 min}",
                 [](auto& c) {
                     c.node.hello_retry_interval = Duration::from_millis(250);
                     // `1 min` has a space between number and unit and comes to 60 s.
                     c.readonly_statements_poll_period = Duration::from_secs(60);
                 }),
        accepted("{ip: 10.0.0.5, udp: {socket: {interface: eth1}, max-log-size: 9000}}",
                 [](auto& c) {
                     c.node.udp.socket.interface = "eth1";
                     c.node.udp.max_log_size = 9000;
                 }),
        accepted("{ip: 10.0.0.5, healthcheck: {interval: 1 sec}}",
                 [](auto& c) { c.healthcheck.interval = Duration::from_secs(1); }),
        refused("{}", "missing field `ip`"), refused("{udp: {}}", "missing field `ip`"),
        refused("{ip: '10.0.0.5:5432'}", "invalid IP address syntax"),
        refused("{ip: 5}", "invalid type: integer `5`, expected IP address"),
        refused("{ip: 10.0.0.5, true: 1}", "invalid type: boolean `true`, expected field identifier"),
        refused("{ip: 10.0.0.5, readonly_statements_poll_period: 15}",
                "invalid type: integer `15`, expected a duration"),
        refused("{ip: x, readonly_statements_poll_period: 15}", "invalid type: integer `15`, expected a duration"),
        refused("[1]", "invalid type: sequence, expected struct VintrelConfig"),
        refused("~", "invalid type: unit value, expected struct VintrelConfig"),
        refused("{ip: 10.0.0.5, udp: {socket: {ttl: 1}}}",
                "unknown field `ttl`, expected one of `group`, `loopback`, `send-buffer-size`, `recv-buffer-size`, "
                "`pacing-rate`, `interface`, `ipv4`, `ipv6`"),
        refused("{udp: {max-log-size: -1}}", "invalid value: integer `-1`, expected u64"),
        refused("{ip: 10.0.0.5, udp: ~}", "invalid type: unit value, expected struct Config"),
        refused("{ip: 10.0.0.5, udp: {recv-buffer-capacity: 0}}",
                "invalid value: integer `0`, expected a non-zero `recv-buffer-capacity`"),
        refused("{ip: x, healthcheck: {password: p}}",
                "unknown field `password`, expected one of `db-user`, `db-name`, `interval`"),
        refused("{ip: 10.0.0.5, healthcheck: ~}", "invalid type: unit value, expected struct HealthCheckCfg"),
        refused("{ip: 10.0.0.5, healthcheck: {interval: 5}}", "invalid type: integer `5`, expected a duration")));

TEST(VintrelSettings, DefaultsAreTheClustersGroupAndTheProbesOwn) {
    const auto result = testkit::read_settings<VintrelConfig>("ip: 10.0.0.5\n", visit_vintrel_config);
    ASSERT_TRUE(std::holds_alternative<VintrelConfig>(result));
    const VintrelConfig& c = std::get<VintrelConfig>(result);
    EXPECT_EQ(c.node.udp.socket.group.to_string(), "239.0.0.0:9999");
    // 1073741824 is 1024 * 1024 * 1024; the log size below is 16 * 1024.
    EXPECT_EQ(c.node.udp.socket.pacing_rate, 1073741824u);
    EXPECT_EQ(c.node.udp.max_log_size, 16384u);
    EXPECT_EQ(c.node.hello_retry_interval, Duration::from_secs(1));
    EXPECT_EQ(c.readonly_statements_poll_period, Duration::from_secs(15));
    EXPECT_EQ(c.healthcheck.db_user, "velk");
    EXPECT_EQ(c.healthcheck.db_name, "vintrel");
    EXPECT_EQ(c.healthcheck.interval, Duration::from_secs(5));
    const VintrelConfig copy = clone_vintrel_config(c);
    EXPECT_EQ(copy.node, c.node);
    EXPECT_EQ(copy.healthcheck, c.healthcheck);
}

}  // namespace
}  // namespace servers_pool::config
