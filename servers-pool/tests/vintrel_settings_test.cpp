#include "servers_pool/config/vintrel.hpp"

#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "config_reader/parse.hpp"

namespace servers_pool::config {
namespace {

using config_reader::Duration;

// The vintrel record read from `yaml`, or the reader's message without its position.
std::variant<VintrelConfig, std::string> read(const std::string& yaml) {
    auto document = config_reader::parse_document(yaml);
    if (!document) {
        return document.error().text();
    }
    auto config = visit_vintrel_config(*document);
    if (!config) {
        return config.error().text();
    }
    return *config;
}

struct Case {
    std::string yaml;
    std::function<void(VintrelConfig&)> change;  // from the defaults with ip 10.0.0.5; unset: refused
    std::string message;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.yaml; }
};

Case accepted(
    std::string yaml, std::function<void(VintrelConfig&)> change = [](VintrelConfig&) {}) {
    return Case{std::move(yaml), std::move(change), ""};
}
Case refused(std::string yaml, std::string message) { return Case{std::move(yaml), nullptr, std::move(message)}; }

class VintrelSettings : public ::testing::TestWithParam<Case> {};

TEST_P(VintrelSettings, ReadToTheirValueOrMessage) {
    const Case& c = GetParam();
    const auto result = read(c.yaml);
    if (!c.change) {
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted";
        EXPECT_EQ(std::get<std::string>(result), c.message);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<VintrelConfig>(result)) << std::get<std::string>(result);
    VintrelConfig expected;
    expected.node.ip = connection::IpAddress::v4({10, 0, 0, 5});
    c.change(expected);
    const VintrelConfig& got = std::get<VintrelConfig>(result);
    EXPECT_EQ(got.node, expected.node);
    EXPECT_EQ(got.readonly_statements_poll_period, expected.readonly_statements_poll_period);
    EXPECT_EQ(got.healthcheck, expected.healthcheck);
}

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
    const auto result = read("ip: 10.0.0.5\n");
    ASSERT_TRUE(std::holds_alternative<VintrelConfig>(result));
    const VintrelConfig& c = std::get<VintrelConfig>(result);
    EXPECT_EQ(c.node.udp.socket.group.to_string(), "239.0.0.0:9999");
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
