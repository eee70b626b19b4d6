/*
 * Checks, without any network, the connection string built from a node and the settings, and the
 * time limit that a probe gets from the interval.
 */
#include "kolda/healthcheck/probe.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kolda::healthcheck::HealthCheckCfg;

kolda::state::NodeAddress velk(const std::string& ip, std::uint16_t port) {
    kolda::state::NodeAddress node;
    node.id = kolda::state::NodeId{1};
    node.ip = *connection::IpAddress::parse(ip);
    node.role = kolda::state::NodeRole::VELK;
    node.db_port = port;
    return node;
}

struct StringCase {
    std::string ip;
    std::uint16_t port;
    std::string user;
    std::string database;
    std::string expected;
};

class ProbeConnectionString : public ::testing::TestWithParam<StringCase> {};

// The whole string is compared, so the order of the keys is fixed too: host, user, port, dbname.
TEST_P(ProbeConnectionString, NodeAndSettingsInOrder) {
    const auto& c = GetParam();
    HealthCheckCfg settings;
    settings.db_user = c.user;
    settings.db_name = c.database;
    EXPECT_EQ(kolda::healthcheck::probe_connection_string(settings, velk(c.ip, c.port)), c.expected);
}

// An IPv6 address goes in without brackets. A value with a space or a quote is put in single
// quotes, and a quote inside it gets a backslash. Unquoted, the user `velk dbname=other` would be
// read as the user `velk` followed by a second setting.
INSTANTIATE_TEST_SUITE_P(
    Nodes, ProbeConnectionString,
    ::testing::Values(
        StringCase{"10.0.0.5", 5432, "velk", "vintrel", "host=10.0.0.5 user=velk port=5432 dbname=vintrel"},
        StringCase{"fd10::2", 6543, "velk", "vintrel", "host=fd10::2 user=velk port=6543 dbname=vintrel"},
        // Names that would not survive the parse are quoted.
        StringCase{"10.0.0.5", 5432, "my user", "it's", "host=10.0.0.5 user='my user' port=5432 dbname='it\\'s'"},
        StringCase{"10.0.0.5", 5432, "velk dbname=other", "vintrel",
                   "host=10.0.0.5 user='velk dbname=other' port=5432 dbname=vintrel"}));

TEST(ProbeLimit, TheSmallerOfIntervalAndTenSeconds) {
    // The cases lie below, at and above the cap: 5 s stays 5 s, 10 s stays 10 s and 30 s becomes
    // 10 s. The 200 ms case shows that a short interval is not rounded to whole seconds.
    const std::pair<config_reader::Duration, runtime::Duration> cases[] = {
        {config_reader::Duration::from_secs(5), 5s},
        {config_reader::Duration::from_secs(10), 10s},
        {config_reader::Duration::from_secs(30), 10s},
        {config_reader::Duration::from_millis(200), 200ms},
    };
    for (const auto& [interval, limit] : cases) {
        HealthCheckCfg settings;
        settings.interval = interval;
        EXPECT_EQ(kolda::healthcheck::probe_limit(settings), limit) << interval.seconds << " s";
    }
}

}  // namespace
