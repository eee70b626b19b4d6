// Runs the built `tyrn-ctrl` against the built `tyrn`, which fronts the test
// kit's PostgreSQL: the listings it prints and the stop it asks for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/pooler.hpp"
#include "testkit/ports.hpp"
#include "testkit/postgres_env.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Bounds each wait for a process to end, both tyrn-ctrl in ctrl() and tyrn itself after a quit.
constexpr auto exit_limit = 20s;
// Bounds the start-up waits in SetUp and the polling loops in the tests.
constexpr auto ready_limit = 20s;

// The level tag with its colour codes: ESC[37m switches the colour on and ESC[0m resets it. Output
// is compared byte for byte, so the codes are part of what is expected even though no terminal is
// attached.
const std::string info = "[\x1b[37mINFO\x1b[0m] ";

struct Finished {
    // -1 when the wait gave no exit status within exit_limit.
    int status;
    std::string out;
    std::string err;
};

// Gives each test its own tyrn, with its own ports and directory, so a test may stop it with
// "quit" without affecting the next one.
class CtrlAgainstTyrn : public testing::Test {
protected:
    void SetUp() override {
        TYRN_REQUIRE_POSTGRES(pg_);
        // The pool starts with two backends and may grow to four. The tests lean on both numbers:
        // two idle backends are listed at rest, and three concurrent sessions fit under the
        // maximum but need one backend more than the initial two.
        const std::string config = "control_address: '127.0.0.1:" + std::to_string(control_port_) + "'\n" +
                                   "listening_address: '127.0.0.1:" + std::to_string(listen_port_) + "'\n" +
                                   "server:\n" + "  address: {Tcp: '" + pg_.host + ":" + std::to_string(pg_.port) +
                                   "'}\n" + "  tls_client: {no_tls: true}\n" + "  connections:\n" +
                                   "    - username: " + pg_.user_scram + "\n" + "      password: " + pg_.password +
                                   "\n" + "      database: " + pg_.database + "\n" +
                                   "      backends: {initial: 2, min: 2, max: 4}\n";
        tyrn_.emplace(testkit::require(testkit::Pooler::start(TYRN_BINARY, dir_.path(), config)));
        ASSERT_TRUE(tyrn_->wait_accepting(control_port_, ready_limit)) << tyrn_->process().err();
        // The listener is bound after the control listener, once the pool has
        // started; a client that came before it would be refused. Its log line
        // says so without a connection that would count as a client.
        ASSERT_TRUE(
            tyrn_->wait_logged("Accepting remote clients at 127.0.0.1:" + std::to_string(listen_port_), 1, ready_limit))
            << tyrn_->log();
    }

    Finished ctrl(const std::string& command) {
        auto child = testkit::require(testkit::ChildProcess::spawn(
            {TYRN_CTRL_BINARY, "127.0.0.1:" + std::to_string(control_port_), command}, dir_.path(), "ctrl"));
        // Blocking is fine here, since tyrn runs as a process of its own and nothing in this one
        // has to make progress meanwhile.
        const auto status = child.wait(exit_limit);
        return {status.value_or(-1), child.out(), child.err()};
    }

    // A psql session through tyrn that stays connected while its query runs.
    testkit::ChildProcess session(int index, const std::string& sql) {
        ::setenv("PGPASSWORD", pg_.password.c_str(), 1);
        ::setenv("PGSSLMODE", "disable", 1);
        // The two variables are set before the spawn so that psql inherits them. -X keeps a psqlrc
        // on the machine from changing the session, and the index gives each session its own name
        // in the shared directory.
        return testkit::require(testkit::ChildProcess::spawn(
            {pg_.bin_dir + "/psql", "-X", "-h", "127.0.0.1", "-p", std::to_string(listen_port_), "-U", pg_.user_scram,
             "-d", pg_.database, "-c", sql},
            dir_.path(), "psql-" + std::to_string(index)));
    }

    testkit::PostgresEnv pg_;
    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-ctrl"));
    std::uint16_t control_port_ = testkit::free_loopback_port();
    std::uint16_t listen_port_ = testkit::free_loopback_port();
    // Empty until SetUp has the configuration. Declared last, so it is destroyed before the
    // directory it was started in.
    std::optional<testkit::Pooler> tyrn_;
};

TEST_F(CtrlAgainstTyrn, ListsAndQuits) {
    // No session has been opened yet, so the list must be empty.
    const auto clients = ctrl("clients");
    EXPECT_EQ(clients.out, info + "Received reply: Clients(\n    [],\n)\n");
    EXPECT_EQ(clients.err, "");
    EXPECT_EQ(clients.status, 0);

    // The pool opens its `initial` two backends at start-up; they wait idle.
    const std::string waiting = "        Waiting(\n            ConnectionStats {\n                address: " +
                                pg_.host + ":" + std::to_string(pg_.port) + ",\n            },\n        ),\n";
    const std::string two_idle = info + "Received reply: Servers(\n    [\n" + waiting + waiting + "    ],\n)\n";
    Finished servers = ctrl("servers");
    // Backends may still be connecting on the first listing, so it is asked for again every 100
    // ms. When the deadline passes, the last listing falls through to the checks below and shows
    // up in the failure.
    for (const auto deadline = std::chrono::steady_clock::now() + ready_limit;
         servers.out != two_idle && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        servers = ctrl("servers");
    }
    EXPECT_EQ(servers.out, two_idle);
    EXPECT_EQ(servers.err, "");
    EXPECT_EQ(servers.status, 0);

    const auto quit = ctrl("quit");
    EXPECT_EQ(quit.out, info + "Received reply: Quit\n");
    EXPECT_EQ(quit.err, "");
    EXPECT_EQ(quit.status, 0);
    // Comparing the optional tells a tyrn that never stopped (no value) from one that exited with
    // another status.
    EXPECT_EQ(tyrn_->process().wait(exit_limit), std::optional<int>(0)) << tyrn_->process().err();
    EXPECT_EQ(tyrn_->process().err(), "");
}

TEST_F(CtrlAgainstTyrn, ClientsListsConnectedSessionsAndServersTheirBackends) {
    std::vector<testkit::ChildProcess> sessions;
    for (int k = 0; k < 3; ++k) {
        // The 30 second sleep outlasts the 20 second ready_limit, so a session should not finish
        // while the listings are still being polled.
        sessions.push_back(session(k, "SELECT pg_sleep(30)"));
    }
    // Each session holds its backend while its query runs.
    const std::string client_line = "        ConnectionStats {\n            address: 127.0.0.1:";
    // A fragment to count, not a whole listing. The client fragment above stops before the port,
    // because each psql connects from a port the test cannot know.
    const std::string active = "        Active(\n            ConnectionStats {\n                address: " + pg_.host +
                               ":" + std::to_string(pg_.port) + ",\n";
    Finished clients = ctrl("clients");
    Finished servers = ctrl("servers");
    // Both counts have to reach three in the same round, as a client can be listed before it has
    // been given a backend.
    for (const auto deadline = std::chrono::steady_clock::now() + ready_limit;
         (testkit::count_of(clients.out, client_line) < 3 || testkit::count_of(servers.out, active) < 3) &&
         std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        clients = ctrl("clients");
        servers = ctrl("servers");
    }
    EXPECT_EQ(testkit::count_of(clients.out, client_line), 3U) << clients.out << tyrn_->log();
    EXPECT_EQ(clients.status, 0);
    EXPECT_EQ(testkit::count_of(servers.out, active), 3U) << servers.out;
    EXPECT_EQ(servers.status, 0);
    for (auto& psql : sessions) {
        // No value means psql is still running, so the counts came from live sessions. This has to
        // be asked before the kill, which ends the sleep early.
        EXPECT_FALSE(psql.try_wait().has_value()) << psql.err();
        psql.signal(SIGKILL);
    }

    const auto quit = ctrl("quit");
    EXPECT_EQ(quit.out, info + "Received reply: Quit\n");
    EXPECT_EQ(quit.status, 0);
    EXPECT_EQ(tyrn_->process().wait(exit_limit), std::optional<int>(0)) << tyrn_->process().err();
}

}  // namespace
