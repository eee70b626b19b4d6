/*
 * Drives the client against a scripted server on loopback and, in one test, against a real
 * PostgreSQL server. A scripted test lists the messages the fake expects and the replies it sends,
 * runs its statements over one connection, then compares the recorded outcome and checks that the
 * fake saw no mismatch. The fake must be started before its connection string is built or its
 * scripts are checked, since both read the running fake.
 */
#include "pg_client/client.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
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
using testkit::FakePostgres;
using testkit::FakeScript;
namespace be = testkit::backend;
namespace fe = testkit::frontend;

using Values = std::vector<std::vector<std::optional<std::string>>>;

// An error without a cause gives its message alone, as in "connection closed"; causes follow under
// "Caused by:".
std::string chain(const errors::Error& error) { return fmt::format("{}", errors::ErrorChain{error}); }

// How one connection went: the rows or error of each statement, then how
// the connection's task ended.
struct Outcome {
    // Set only when connecting fails; `statements` then stays empty and `connection` keeps "not
    // started".
    std::optional<std::string> connect_error;
    std::vector<std::string> statements;  // "rows [1]" or the error chain
    std::string connection = "not started";
};

// Values of a row are joined without a separator: a row of "1" and NULL gives "rows [1NULL]", and
// an empty result gives "rows".
std::string rows_text(const std::vector<pg_client::Row>& rows) {
    std::string text = "rows";
    for (const auto& row : rows) {
        text += " [";
        const auto values = row.values().value();
        for (const auto& value : values) text += value ? *value : "NULL";
        text += "]";
    }
    return text;
}

class Client : public ::testing::Test {
protected:
    Client() : runtime_(2) {}
    // The fake runs on the runtime's executor, so it is stopped and destroyed before the runtime
    // is shut down. Tests without a fake leave `fake_` empty.
    ~Client() override {
        if (fake_) fake_->stop();
        fake_.reset();
        runtime_.shutdown(5s);
    }

    void serve(std::vector<FakeScript> scripts) {
        fake_.emplace(testkit::require(FakePostgres::start(runtime_.io_context().get_executor(), std::move(scripts))));
    }
    std::string fake_string() const {
        return "host=127.0.0.1 user=velk port=" + std::to_string(fake_->port()) + " dbname=vintrel";
    }

    // Connects, runs the statements (each within `limit`), drops the client
    // and waits for the connection's task.
    Outcome run(const std::string& connection_string, const std::vector<std::string>& statements,
                runtime::Duration limit = 5s) {
        auto result = runtime_.block_on([&]() -> awaitable<Outcome> {
            Outcome outcome;
            auto connected = co_await pg_client::connect(connection_string);
            if (!connected) {
                outcome.connect_error = chain(connected.error());
                co_return outcome;
            }
            // The task has to run beside the statements: it ends only after the client is dropped,
            // so awaiting it here would wait forever.
            auto driver = runtime::spawn(std::move(connected->connection).run());
            {
                // Moved into this scope so that leaving it drops the client and with it the
                // release sender, which wakes the connection's task. Joining with the client still
                // alive would hang.
                auto client = std::move(connected->client);
                for (const auto& sql : statements) {
                    // The outer result belongs to the timeout, the inner one to the statement. The
                    // loop goes on after a failure, so the statements that follow show what state
                    // the connection was left in.
                    auto rows = co_await runtime::timeout(limit, client.query(sql));
                    if (!rows) {
                        outcome.statements.push_back("timed out");
                    } else {
                        outcome.statements.push_back(*rows ? rows_text(**rows) : chain(rows->error()));
                    }
                }
            }
            auto ended = co_await driver.join();
            // Again two results: the outer tells whether the task could be joined, the inner how
            // the connection ended.
            outcome.connection = !ended ? "join failed" : *ended ? "ok" : chain(ended->error());
            co_return outcome;
        });
        return std::move(result.value());
    }

    void expect_scripts_ran() {
        // Waits for as many scripts as connections were accepted. Failures are read only
        // afterwards, so that a mismatch in the last steps, such as the expected end of the
        // stream, is not missed.
        const auto finished = runtime_.block_on(
            [&]() -> awaitable<bool> { co_return co_await fake_->wait_finished_within(fake_->accepted(), 15000ms); });
        EXPECT_TRUE(finished.value()) << "the fake server's scripts did not finish in time";
        EXPECT_THAT(fake_->failures(), ::testing::IsEmpty());
    }

    // The start of a script whose client is admitted by trust. User and database must match
    // `fake_string`, and the closing ReadyForQuery is what lets connect return.
    static FakeScript admitted() {
        return std::move(
            FakeScript()
                .expect(fe::startup_message({{"client_encoding", "UTF8"}, {"user", "velk"}, {"database", "vintrel"}}))
                .send(be::authentication_ok() + be::parameter_status("server_version", "16.2") +
                      be::backend_key_data(7, 8) + be::ready_for_query()));
    }
    // The SQL text is fixed, so a script using this fits only the statement "select 1;".
    static std::string prepare(const std::string& name) {
        return fe::parse(name, "select 1;") + fe::describe('S', name) + fe::sync();
    }
    // Describe of a statement has two replies, the parameters and then the row columns, so this
    // batch gives four messages with ReadyForQuery.
    static std::string prepared() {
        return be::parse_complete() + be::parameter_description({}) + be::row_description({"?column?"}, 23) +
               be::ready_for_query();
    }
    // The empty name is the unnamed portal, and a row limit of 0 means no limit.
    static std::string execute(const std::string& name) { return fe::bind("", name) + fe::execute("", 0) + fe::sync(); }
    static std::string executed() {
        return be::bind_complete() + be::data_row({"1"}) + be::command_complete("SELECT 1") + be::ready_for_query();
    }
    static std::string close(const std::string& name) { return fe::close('S', name) + fe::sync(); }

    runtime::Runtime runtime_;
    std::optional<FakePostgres> fake_;
};

// Close and Terminate are expected together, with no reply between them: the replies to Close are
// read only by a next statement, and here there is none.
TEST_F(Client, SendsTheStatementInItsThreeBatchesThenTerminates) {
    serve({admitted()
               .expect(prepare("s0"))
               .send(prepared())
               .expect(execute("s0"))
               .send(executed())
               .expect(close("s0") + fe::terminate())
               .expect_eof()});
    const auto outcome = run(fake_string(), {"select 1;"});
    EXPECT_EQ(outcome.connect_error, std::nullopt);
    EXPECT_THAT(outcome.statements, ::testing::ElementsAre("rows [1]"));
    EXPECT_EQ(outcome.connection, "ok");
    expect_scripts_ran();
}

// The refusal of s0 comes at Parse, so neither Execute nor Close follows it. s1 was prepared
// before it failed, so it is still closed, and the replies to that Close are scripted because the
// third statement reads them before it sends its own Parse. The names count on after a refusal.
TEST_F(Client, RefusedStatementLeavesTheConnectionInStep) {
    serve({admitted()
               .expect(prepare("s0"))
               .send(be::error_response("ERROR", "42601", "syntax error") + be::ready_for_query())
               .expect(prepare("s1"))
               .send(prepared())
               .expect(execute("s1"))
               .send(be::bind_complete() + be::error_response("ERROR", "22012", "division by zero") +
                     be::ready_for_query())
               .expect(close("s1"))
               .send(be::close_complete() + be::ready_for_query())
               .expect(prepare("s2"))
               .send(prepared())
               .expect(execute("s2"))
               .send(executed())
               .expect(close("s2") + fe::terminate())
               .expect_eof()});
    const auto outcome = run(fake_string(), {"select 1;", "select 1;", "select 1;"});
    EXPECT_THAT(outcome.statements,
                ::testing::ElementsAre("server error\nCaused by:\n  -> [ERROR] [42601] syntax error",
                                       "server error\nCaused by:\n  -> [ERROR] [22012] division by zero", "rows [1]"));
    EXPECT_EQ(outcome.connection, "ok");
    expect_scripts_ran();
}

// A failed start-up destroys the session and its socket when connect returns, so the script sees
// the stream end without any further message.
TEST_F(Client, SendsNoPasswordWhenAsked) {
    serve({FakeScript().expect_untyped_message().send(be::authentication_md5_password("salt")).expect_eof()});
    const auto outcome = run(fake_string(), {"select 1;"});
    EXPECT_EQ(outcome.connect_error,
              "the server asks for MD5 password authentication, and this client sends no password");
    expect_scripts_ran();
}

// The script never answers the first batch, so the statement is still waiting when its 300 ms run
// out. The second is turned away without sending anything. The connection still ends as "ok",
// because a cancelled wait is not kept as its failure.
TEST_F(Client, AbandonedStatementClosesWithoutTerminate) {
    serve({admitted().expect(prepare("s0")).expect_eof()});
    const auto outcome = run(fake_string(), {"select 1;", "select 1;"}, 300ms);
    // The cancelled wait gives its own error; either way the statement failed.
    EXPECT_THAT(outcome.statements,
                ::testing::ElementsAre(::testing::AnyOf("timed out", ::testing::HasSubstr("Operation canceled")),
                                       "connection closed"));
    EXPECT_EQ(outcome.connection, "ok");
    expect_scripts_ran();
}

// The stream ends after ParseComplete, before ReadyForQuery. The receive error is both returned to
// the statement and kept in the session for the connection's task, hence the equal texts.
TEST_F(Client, ConnectionCutMidwayFailsTheStatementAndTheConnection) {
    serve({admitted().expect(prepare("s0")).send(be::parse_complete()).close()});
    const auto outcome = run(fake_string(), {"select 1;"});
    ASSERT_EQ(outcome.statements.size(), 1U);
    EXPECT_THAT(outcome.statements[0], ::testing::StartsWith("error receiving from the server\nCaused by:"));
    EXPECT_EQ(outcome.connection, outcome.statements[0]);
    expect_scripts_ran();
}

// Nothing listens on a free port, so the connect fails before any start-up message. The dbname may
// be left out, as it defaults to the user.
TEST_F(Client, ClosedPortIsRefused) {
    const auto port = testkit::free_loopback_port();
    const auto outcome = run("host=127.0.0.1 user=velk port=" + std::to_string(port), {});
    ASSERT_TRUE(outcome.connect_error.has_value());
    EXPECT_THAT(*outcome.connect_error,
                ::testing::StartsWith("error connecting to 127.0.0.1:" + std::to_string(port) + "\nCaused by:\n  -> "));
    EXPECT_THAT(*outcome.connect_error, ::testing::HasSubstr("refused"));
}

// The string is parsed before a socket is opened, so this test needs no server.
TEST_F(Client, BadConnectionStringIsRefusedBeforeConnecting) {
    const auto outcome = run("host=127.0.0.1 user=velk password=x", {});
    EXPECT_EQ(outcome.connect_error, "invalid connection string: unknown key \"password\"");
}

TEST_F(Client, RealServerTrustAndPassword) {
    testkit::PostgresEnv env;
    TYRN_REQUIRE_POSTGRES(env);
    const auto string_for = [&](const std::string& user) {
        return fmt::format("host={} user={} port={} dbname={}", env.host, user, env.port, env.database);
    };
    const auto trusted = run(string_for(env.user_trust), {"select 1;", "select * from no_such_table", "select 1;"});
    EXPECT_EQ(trusted.connect_error, std::nullopt);
    ASSERT_EQ(trusted.statements.size(), 3U);
    EXPECT_EQ(trusted.statements[0], "rows [1]");
    // 42P01 is PostgreSQL's code for an undefined table. Only the code is compared, since the
    // message text can depend on the server's language.
    EXPECT_THAT(trusted.statements[1], ::testing::HasSubstr("[42P01]"));
    EXPECT_EQ(trusted.statements[2], "rows [1]");
    EXPECT_EQ(trusted.connection, "ok");

    // The error names the method the server asked for, so only the part common to all methods is
    // compared.
    for (const auto& user : {env.user_password, env.user_md5, env.user_scram}) {
        const auto refused = run(string_for(user), {"select 1;"});
        ASSERT_TRUE(refused.connect_error.has_value()) << user;
        EXPECT_THAT(*refused.connect_error, ::testing::HasSubstr("this client sends no password")) << user;
    }
}

}  // namespace
