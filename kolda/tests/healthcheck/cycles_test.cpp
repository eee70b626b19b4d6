/*
 * Runs the health check prober against scripted servers, a real Postgres or closed ports, and
 * checks the set of failed nodes it reports after a cycle. The fixture holds the far end of both
 * channels: a test pushes node events in through `forward` and reads the prober's commands through
 * `next_missing`. A test that uses the fake server calls `serve` before `start`, because the node
 * table given to `start` carries the fake's port. The prober keeps running on the fixture's
 * runtime between reads, so commands queue up and log lines may grow while the test body works.
 */
#include "kolda/healthcheck/cycles.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "testkit/fake_postgres.hpp"
#include "testkit/pg_messages.hpp"
#include "testkit/ports.hpp"
#include "testkit/postgres_env.hpp"
#include "testkit/require.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using kolda::cluster::NodeCommand;
using kolda::cluster::NodeEvent;
using kolda::healthcheck::HealthCheckCfg;
using kolda::healthcheck::HealthCheckState;
using kolda::healthcheck::NodeTable;
using kolda::state::NodeAddress;
using kolda::state::NodeId;
using kolda::state::NodeRole;
using kolda::state::NodeSet;
using testkit::FakePostgres;
using testkit::FakeScript;
namespace be = testkit::backend;
namespace fe = testkit::frontend;

// The API port follows the database port: with `std::nullopt` neither is set here. `ip` has to be
// a valid literal, because the parse result is dereferenced directly.
NodeAddress node(std::uint64_t id, NodeRole role, std::optional<std::uint16_t> db_port,
                 const std::string& ip = "127.0.0.1") {
    NodeAddress address;
    address.id = NodeId{id};
    address.ip = *connection::IpAddress::parse(ip);
    address.role = role;
    address.db_port = db_port;
    if (db_port) address.api_port = 8080;
    return address;
}

NodeSet ids(std::initializer_list<std::uint64_t> values) {
    NodeSet set;
    for (const auto value : values) set.insert(NodeId{value});
    return set;
}

// The comma is added once the text is longer than the opening brace, so an empty set gives `{}`
// and two ids give `{1,2}`. Tests apply this through `optional::transform`, so a timeout stays an
// empty optional and never equals an expected text.
std::string show(const NodeSet& set) {
    std::string text = "{";
    for (const auto id : set) text += (text.size() > 1 ? "," : "") + std::to_string(id.value);
    return text + "}";
}

// The health check with a channel standing in for the consensus node: the
// test reads the commands the prober sends and forwards events itself.
class HealthCheck : public ::testing::Test {
protected:
    HealthCheck() : runtime_(3) {}
    // The fake server was started on the runtime's executor, so it is stopped and destroyed while
    // the runtime still exists; the runtime is shut down last.
    ~HealthCheck() override {
        if (fake_) fake_->stop();
        fake_.reset();
        runtime_.shutdown(5s);
    }

    // The interval is cut to whole milliseconds, so a fraction of one would be lost.
    static HealthCheckCfg settings(const std::string& user, const std::string& database, runtime::Duration interval) {
        HealthCheckCfg cfg;
        cfg.db_user = user;
        cfg.db_name = database;
        cfg.interval = config_reader::Duration::from_millis(
            std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
        return cfg;
    }

    // Makes both channels and splits their ends: the command sender goes into the state and the
    // event receiver into the spawned prober, while the fixture keeps the other two. `block_on`
    // waits only for the short coroutine that spawns the prober, not for the prober itself.
    void start(HealthCheckCfg cfg, const NodeTable& nodes) {
        auto [commands, command_receiver] = runtime::mpsc::unbounded<NodeCommand>();
        auto [events, event_receiver] = runtime::mpsc::unbounded<NodeEvent>();
        commands_.emplace(std::move(command_receiver));
        events_.emplace(std::move(events));
        state_ = HealthCheckState::create(std::move(cfg), std::move(commands), nodes);
        runtime_.block_on([&]() -> awaitable<void> {
            kolda::healthcheck::spawn_healthcheck(state_, std::move(event_receiver));
            co_return;
        });
    }

    // The failure set of the next SetMissingVelk, or nothing within `limit`.
    std::optional<NodeSet> next_missing(runtime::Duration limit = 10s) {
        auto result = runtime_.block_on([&]() -> awaitable<std::optional<NodeSet>> {
            // The outer result tells whether the time limit held, the inner one whether the
            // channel delivered a command; if either is empty the caller gets `std::nullopt`.
            auto command = co_await runtime::timeout(limit, commands_->recv());
            if (!command || !*command) co_return std::nullopt;
            // Another kind of command gives a null pointer here. That is recorded as a failure
            // with the command's index, and the caller then sees nothing instead of a set.
            auto* missing = (*command)->get_if<NodeCommand::SetMissingVelk>();
            EXPECT_NE(missing, nullptr) << "command #" << (*command)->index();
            co_return missing ? std::optional<NodeSet>(missing->ids) : std::nullopt;
        });
        return result.value();
    }

    void forward(NodeEvent event) { ASSERT_TRUE(events_->send(std::move(event)).has_value()); }

    void serve(std::vector<FakeScript> scripts) {
        fake_.emplace(testkit::require(FakePostgres::start(runtime_.io_context().get_executor(), std::move(scripts))));
    }

    // Waits for as many scripts as connections accepted so far, so call it after a probe result
    // has been read. Before the first connection that number is 0 and there would be nothing to
    // wait for.
    void expect_scripts_ran() {
        const auto finished = runtime_.block_on(
            [&]() -> awaitable<bool> { co_return co_await fake_->wait_finished_within(fake_->accepted(), 15000ms); });
        EXPECT_TRUE(finished.value()) << "the fake server's scripts did not finish in time";
        EXPECT_THAT(fake_->failures(), ::testing::IsEmpty());
    }

    // Declared first and so destroyed last: the runtime and the tasks on it can still log while
    // they are torn down.
    logging::LogCapture log_{logging::Level::Trace};
    runtime::Runtime runtime_;
    std::optional<FakePostgres> fake_;
    // The state holds the command sender, so the command channel stays open while the fixture
    // keeps this pointer, even if the prober has ended.
    std::shared_ptr<HealthCheckState> state_;
    std::optional<runtime::mpsc::Receiver<NodeCommand>> commands_;
    std::optional<kolda::cluster::EventSender> events_;
};

// The script fixes the whole exchange, from the startup parameters to the closing of `s0` and the
// end of the connection. An empty failure set shows only that the probe passed; a message that
// differs from the script shows up in `expect_scripts_ran`. The 10 s interval keeps a second probe
// out of the short time the test needs.
TEST_F(HealthCheck, ProbeSendsTheStartupAndStatementADatabaseNodeExpects) {
    serve(
        {FakeScript()
             .expect(fe::startup_message({{"client_encoding", "UTF8"}, {"user", "velk"}, {"database", "vintrel"}}))
             .send(be::authentication_ok() + be::parameter_status("server_version", "16.2") +
                   be::backend_key_data(1, 2) + be::ready_for_query())
             .expect(fe::parse("s0", "select 1;") + fe::describe('S', "s0") + fe::sync())
             .send(be::parse_complete() + be::parameter_description({}) + be::row_description({"?column?"}, 23) +
                   be::ready_for_query())
             .expect(fe::bind("", "s0") + fe::execute("", 0) + fe::sync())
             .send(be::bind_complete() + be::data_row({"1"}) + be::command_complete("SELECT 1") + be::ready_for_query())
             .expect(fe::close('S', "s0") + fe::sync() + fe::terminate())
             .expect_eof()});
    start(settings("velk", "vintrel", 10s), {{NodeId{1}, node(1, NodeRole::VELK, fake_->port())}});
    EXPECT_EQ(next_missing().transform(show), "{}");
    expect_scripts_ran();
    // The text has to match the prober's failure line letter for letter, as in the tests below
    // that count it. With any other spelling this check would pass without testing anything.
    EXPECT_FALSE(log_.contains("cheking velk"));
}

// The server completes the login, answers the parse only in part and closes, so the connection
// breaks in the middle of a statement. The node must count as failed, and the break itself must be
// logged once.
TEST_F(HealthCheck, ConnectionThatBreaksIsLoggedByItsDriver) {
    serve({FakeScript()
               .expect_untyped_message()
               .send(be::authentication_ok() + be::ready_for_query())
               .expect(fe::parse("s0", "select 1;") + fe::describe('S', "s0") + fe::sync())
               .send(be::parse_complete())
               .close()});
    start(settings("velk", "vintrel", 10s), {{NodeId{1}, node(1, NodeRole::VELK, fake_->port())}});
    EXPECT_EQ(next_missing().transform(show), "{1}");
    const std::string line = "[ERROR] [kolda::healthcheck] pg-client connection error: error receiving from the server";
    // The cycle's result may arrive before the connection's own error line is written, so the log
    // is polled for up to 5 s before the lines are counted.
    runtime_.block_on([&]() -> awaitable<void> {
        const auto deadline = runtime::Clock::now() + 5s;
        while (!log_.contains(line) && runtime::Clock::now() < deadline) co_await runtime::sleep(10ms);
    });
    EXPECT_EQ(log_.count_containing(line), 1U);
    expect_scripts_ran();
}

TEST_F(HealthCheck, NodeThatAcceptsAndNeverAnswersFailsByTheTimeLimit) {
    serve({FakeScript().hang()});
    // Taken before `start`, so the measured time covers the whole probe. The limit is the smaller
    // of the interval and ten seconds, here 500 ms, and the hanging node must use all of it.
    const auto started = runtime::Clock::now();
    // Poolers and database nodes without a database port are not probed.
    start(settings("velk", "vintrel", 500ms), {{NodeId{1}, node(1, NodeRole::VELK, fake_->port())},
                                               {NodeId{2}, node(2, NodeRole::TYRN, 1)},
                                               {NodeId{3}, node(3, NodeRole::VELK, std::nullopt)}});
    EXPECT_EQ(next_missing(5s).transform(show), "{1}");
    EXPECT_GE(runtime::Clock::now() - started, 500ms);
    EXPECT_GE(log_.count_containing("[WARN] [kolda::healthcheck] cheking velk on node@1 failed"), 1U);
    // The capture takes everything from Trace up, so a count of zero means that these nodes were
    // not mentioned at any level.
    EXPECT_EQ(log_.count_containing("node@2"), 0U);
    EXPECT_EQ(log_.count_containing("node@3"), 0U);
}

TEST_F(HealthCheck, TrustUserPassesAndClosedPortIsRefused) {
    testkit::PostgresEnv env;
    TYRN_REQUIRE_POSTGRES(env);
    const auto closed = testkit::free_loopback_port();
    start(settings(env.user_trust, env.database, 200ms),
          {{NodeId{1}, node(1, NodeRole::VELK, env.port, env.host)}, {NodeId{2}, node(2, NodeRole::VELK, closed)}});
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(next_missing().transform(show), "{2}") << "cycle " << cycle;
    }
    // At least three, not exactly three: the prober goes on after the last read, so a fourth cycle
    // may have logged its failure already.
    EXPECT_GE(log_.count_containing("cheking velk on node@2 failed"), 3U);
    EXPECT_EQ(log_.count_containing("node@1"), 0U);
    EXPECT_EQ(log_.count_containing("pg-client connection error"), 0U);
}

// The node is reported as failed in each of the three cycles, but the line that explains the cause
// is logged once. The per-cycle warning has to appear three times or more in the same period.
TEST_F(HealthCheck, PasswordUserFailsEveryCycleWithOneErrorLine) {
    testkit::PostgresEnv env;
    TYRN_REQUIRE_POSTGRES(env);
    start(settings(env.user_password, env.database, 200ms), {{NodeId{1}, node(1, NodeRole::VELK, env.port, env.host)}});
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(next_missing().transform(show), "{1}") << "cycle " << cycle;
    }
    EXPECT_EQ(log_.count_containing("[ERROR] [kolda::healthcheck] velk on node@1 asks the health check for a "
                                    "password, and the health check sends none: the node must admit user \"" +
                                    env.user_password + "\" by trust from this host"),
              1U);
    EXPECT_GE(log_.count_containing("cheking velk on node@1 failed"), 3U);
}

TEST_F(HealthCheck, EventsChangeTheTableAndTheFlagBetweenCycles) {
    const auto closed = testkit::free_loopback_port();
    start(settings("velk", "vintrel", 100ms), {});
    EXPECT_EQ(next_missing().transform(show), "{}");  // an empty table: no probe, an empty set

    // Waits for the first cycle whose set differs from `before`.
    const auto next_change = [&](const std::string& before) {
        // Events and commands travel on separate channels, so sets from cycles before the event
        // may still be read first. Twenty reads at a 100 ms interval allow about two seconds for
        // the change to show.
        for (int cycle = 0; cycle < 20; ++cycle) {
            auto missing = next_missing();
            if (!missing || show(*missing) != before) return missing.transform(show);
        }
        return std::optional<std::string>("unchanged");
    };
    // A database node without a port is not probed, so adding it leaves the set empty. The ready
    // event brings the closed port, and only then does a probe fail and put node 1 in the set.
    forward(NodeEvent::NodeAdded{node(1, NodeRole::VELK, std::nullopt)});
    forward(NodeEvent::VelkNodeReady{node(1, NodeRole::VELK, closed)});
    EXPECT_EQ(next_change("{}"), "{1}");
    // The node leaves the set because it is no longer probed: `{}` here does not mean that a probe
    // succeeded.
    forward(NodeEvent::VelkNodeDown{node(1, NodeRole::VELK, std::nullopt)});
    EXPECT_EQ(next_change("{1}"), "{}");
    forward(NodeEvent::VelkNodeReady{node(1, NodeRole::VELK, closed)});
    EXPECT_EQ(next_change("{}"), "{1}");
    // Removing an id the table does not hold must not stop the prober, which still has to apply
    // the removal of node 1 that follows.
    forward(NodeEvent::NodeRemoved{node(9, NodeRole::VELK, std::nullopt)});  // not in the table
    forward(NodeEvent::NodeRemoved{node(1, NodeRole::VELK, closed)});
    EXPECT_EQ(next_change("{1}"), "{}");

    // No leader: ticks pass without a cycle until a leader is set.
    forward(NodeEvent::LeaderLost{kolda::state::Term{4}});
    // Three intervals give the prober time to take the event before the queued commands are
    // drained.
    runtime_.block_on([]() -> awaitable<void> { co_await runtime::sleep(300ms); });
    while (next_missing(10ms)) {
    }  // cycles that ran before the flag went off
    // Five intervals of silence. An empty table is reported as an empty set, so a prober that
    // still ran its cycles would have sent something by now.
    EXPECT_EQ(next_missing(500ms), std::nullopt);
    forward(NodeEvent::LeaderChanged{NodeId{2}, kolda::state::Term{5}});
    EXPECT_EQ(next_missing().transform(show), "{}");
}

TEST_F(HealthCheck, EventDuringACycleIsAppliedAfterItsCommand) {
    serve({FakeScript().hang()});
    start(settings("velk", "vintrel", 1s), {{NodeId{1}, node(1, NodeRole::VELK, fake_->port())}});
    // The event has to be sent after the probe has connected. Sent earlier, it could be applied
    // before the cycle starts, and the first set would be empty instead of `{1}`.
    runtime_.block_on([&]() -> awaitable<void> {
        const auto deadline = runtime::Clock::now() + 5s;
        while (fake_->accepted() == 0 && runtime::Clock::now() < deadline) co_await runtime::sleep(10ms);
    });
    ASSERT_EQ(fake_->accepted(), 1U);
    forward(NodeEvent::VelkNodeDown{node(1, NodeRole::VELK, std::nullopt)});  // while the probe hangs
    EXPECT_EQ(next_missing().transform(show), "{1}");
    EXPECT_EQ(next_missing().transform(show), "{}");
}

// Builds its own channel and spawns the task directly, because it needs the task's handle to wait
// for its end and has to destroy the command receiver, which `start` would keep in the fixture.
TEST_F(HealthCheck, StoppedNodeEndsTheProber) {
    auto [commands, command_receiver] = runtime::mpsc::unbounded<NodeCommand>();
    auto state = HealthCheckState::create(settings("velk", "vintrel", 50ms), std::move(commands), {});
    auto ended = runtime_.block_on([&]() -> awaitable<bool> {
        auto prober = runtime::spawn(kolda::healthcheck::healthcheck_task(state, runtime::Interval(50ms)));
        auto first = co_await runtime::timeout(5s, command_receiver.recv());
        EXPECT_TRUE(first && *first);
        { auto gone = std::move(command_receiver); }  // the node stops
        // The next cycle is about 50 ms away. Even with an empty table it sends a result, finds
        // the receiver gone, logs the error once and ends the task.
        auto joined = co_await runtime::timeout(5s, prober.join());
        co_return joined.has_value();
    });
    EXPECT_TRUE(ended.value());
    EXPECT_EQ(log_.count_containing("[ERROR] [kolda::healthcheck] error sending healthcheck result: node is stopped"),
              1U);
}

}  // namespace
