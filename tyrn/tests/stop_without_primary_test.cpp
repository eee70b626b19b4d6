// Ctrl-C stops the built tyrn within its bound while its Patroni cluster has
// no primary: at start-up, before the first primary is known, and during a
// switch-over, when the old primary is gone and no node answers as primary.
// The nodes' REST APIs are stand-ins that this test runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rest_stand_in.hpp"
#include "runtime/time.hpp"
#include "testkit/pooler.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using servers_pool::testing::RestStandIn;

// A stop ends within this; the Patroni timings below are a small part of it.
constexpr auto stop_bound = 10s;
constexpr auto log_limit = 20s;
constexpr unsigned primary = 200;
constexpr unsigned not_primary = 503;
// The log lines waited for (named here: g++ 12 cannot take a string literal
// into a co_await expression).
const std::string accepting = "Accepting remote clients at";
const std::string switching = "Starting a switch over";
const std::string searching = "Unable to find the master yet";

std::string config_for(RestStandIn& nodes, std::uint16_t control_port, std::uint16_t listen_port) {
    std::string config = "control_address: '127.0.0.1:" + std::to_string(control_port) + "'\n" +
                         "listening_address: '127.0.0.1:" + std::to_string(listen_port) + "'\n" +
                         "server:\n"
                         "  patroni:\n"
                         "    cluster_name: stand-ins\n"
                         "    single_try_timeout: 1 sec\n"
                         "    master_check_interval: 1 sec\n"
                         "    nodes:\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Nothing listens at the databases: the pool's connections fail and
        // back off, which does not concern a stop.
        config += "      - dbms_address: {Tcp: '127.0.0.1:" + std::to_string(servers_pool::testing::closed_port()) +
                  "'}\n" + "        rest_url: '" + nodes.url(i, "/") + "'\n";
    }
    config +=
        "  connections:\n"
        "    - username: nobody\n"
        "      database: nothing\n"
        "      backends: {initial: 1, min: 1, max: 1}\n";
    return config;
}

// Waits, without holding up the stand-ins' tasks, until the log holds `text` `count` times.
boost::asio::awaitable<bool> logged(const testkit::Pooler& tyrn, const std::string& text, std::size_t count = 1) {
    const auto deadline = runtime::Clock::now() + log_limit;
    while (testkit::count_of(tyrn.log(), text) < count) {
        if (runtime::Clock::now() >= deadline) {
            co_return false;
        }
        co_await runtime::sleep(50ms);
    }
    co_return true;
}

struct StopCase {
    const char* name;
    bool primary_at_start;  // then the primary goes and no node takes over
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopWithoutPrimary : public testing::TestWithParam<StopCase> {};

TEST_P(StopWithoutPrimary, CtrlCEndsTheProcessWithinItsBound) {
    const StopCase& c = GetParam();
    testkit::TempDir dir = testkit::require(testkit::TempDir::create("tyrn-stop"));
    const std::string binary = TYRN_BINARY;
    servers_pool::testing::run_in_runtime([&]() -> boost::asio::awaitable<void> {
        std::vector<servers_pool::testing::StandInBehaviour> behaviours(2);
        behaviours[0].status = c.primary_at_start ? primary : not_primary;
        behaviours[1].status = not_primary;
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const std::uint16_t control_port = testkit::free_loopback_port();
        const std::uint16_t listen_port = testkit::free_loopback_port();
        auto started = testkit::Pooler::start(binary, dir.path(), config_for(nodes, control_port, listen_port));
        if (!started) {
            ADD_FAILURE() << "tyrn did not start";
            co_return;
        }
        testkit::Pooler& tyrn = *started;
        if (c.primary_at_start) {
            EXPECT_TRUE(co_await logged(tyrn, accepting)) << tyrn.log();
            nodes.node(0).set_status(not_primary);
            EXPECT_TRUE(co_await logged(tyrn, switching)) << tyrn.log();
        }
        // Searching, and finding none, at least twice over.
        EXPECT_TRUE(co_await logged(tyrn, searching, 2)) << tyrn.log();

        tyrn.process().signal(SIGINT);
        const auto status = co_await tyrn.process().async_wait(stop_bound);
        EXPECT_EQ(status, std::optional<int>(0)) << tyrn.process().err() << tyrn.log();
        // A tyrn still running is killed by its pid when `started` goes.
    });
}

INSTANTIATE_TEST_SUITE_P(Table, StopWithoutPrimary,
                         testing::Values(StopCase{"at_start_up", false}, StopCase{"during_switch_over", true}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
