// Against the real PostgreSQL of the test environment, over plain TCP with
// the trust user.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "asio_support.hpp"
#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "protocol/cancel_key.hpp"
#include "protocol/parameter_status.hpp"
#include "protocol/parse_authentication.hpp"
#include "protocol/readiness.hpp"
#include "protocol/single_value.hpp"

namespace {

using Tcp = boost::asio::ip::tcp;
namespace simple = protocol::async_simple_query;

// The port is already a number here, while the host stays text: SetUp hands it to make_address,
// which takes a numeric IP address and throws on a host name.
struct PostgresCoordinates {
    std::string host;
    std::uint16_t port;
    std::string database;
    std::string user;
};

// Gives a value when all four variables are set and nothing otherwise, so a partly filled
// environment counts the same as an empty one. Whether that means a skip or a failure is left to
// SetUp.
std::optional<PostgresCoordinates> coordinates() {
    const char* host = std::getenv("TYRN_TEST_PG_HOST");
    const char* port = std::getenv("TYRN_TEST_PG_PORT");
    const char* database = std::getenv("TYRN_TEST_PG_DATABASE");
    const char* user = std::getenv("TYRN_TEST_PG_USER_TRUST");
    if (host == nullptr || port == nullptr || database == nullptr || user == nullptr) {
        return std::nullopt;
    }
    // A port that does not start with a number makes std::stoi throw, so it shows as a failed test
    // and not as a skipped one.
    return PostgresCoordinates{host, static_cast<std::uint16_t>(std::stoi(port)), database, user};
}

// gtest builds a new fixture object for each test, so each one has its own connection and login.
// Within a test the queries share one socket and one buffer and must run one after another.
class Postgres : public ::testing::Test {
protected:
    // gtest leaves out the test body after a skip or a fatal failure here, so the bodies may
    // assume a logged-in, idle session.
    void SetUp() override {
        const auto found = coordinates();
        if (!found) {
            // Just the exact text "1" turns a missing database into a failure; with "true", for
            // example, the tests are still skipped.
            const char* required = std::getenv("TYRN_TEST_REQUIRE_PG");
            if (required != nullptr && std::string(required) == "1") {
                FAIL() << "TYRN_TEST_PG_* variables are not set";
            }
            GTEST_SKIP() << "no PostgreSQL in the environment";
        }
        pg = *found;
        // This connect blocks and throws on failure. A server that is configured but unreachable
        // therefore fails the test, unlike unset variables.
        socket.connect(Tcp::endpoint(boost::asio::ip::make_address(pg.host), pg.port));
        const auto ready = protocol_tests::run(io, log_in());
        ASSERT_EQ(ready, "") << ready;
    }

    // Startup, trust authentication and the messages up to ReadyForQuery;
    // gives what went wrong, empty on success.
    boost::asio::awaitable<std::string> log_in() {
        // The startup message is built in the same buffer that later receives the replies. That
        // works because write_all has finished before the first load overwrites it.
        auto builder = protocol::StartupMessageBuilder::start(buffer);
        // The results are dereferenced unchecked. Text from getenv ends at its first NUL, so it
        // cannot hold one inside.
        const auto user = *c_strings::CString::from_text(pg.user);
        const auto database = *c_strings::CString::from_text(pg.database);
        (void)builder->add_parameter("user", user);
        (void)builder->add_parameter("database", database);
        const auto length = builder->finish_startup_message();
        // The finished length covers the whole message, so that prefix of the 8192 bytes is sent
        // and nothing of the rest.
        auto sent = co_await protocol::write_all(socket, std::span<const std::byte>(buffer).first(*length));
        if (!sent) {
            co_return sent.error().message();
        }
        while (true) {
            auto header = co_await protocol::load_backend_message(socket, buffer);
            if (!header) {
                co_return errors::chain_text(header.error());
            }
            // The body lies at the start of the buffer and the next load overwrites it, so
            // anything needed after this round has to be taken out of it first.
            const auto body = std::span<const std::byte>(buffer).first(header->body_length);
            switch (header->kind) {
                case protocol::BackendMessageKind::AuthenticationRequest: {
                    auto request = protocol::parse_authentication(body);
                    // Under trust authentication the server says Ok at once. A request for a
                    // password or for SASL ends the login here, since this loop has no answer to
                    // it.
                    if (!request || !std::holds_alternative<protocol::auth::Ok>(*request)) {
                        co_return "not trusted";
                    }
                    break;
                }
                case protocol::BackendMessageKind::ParameterStatus: {
                    auto status = protocol::parse_parameter_status(body);
                    if (!status) {
                        co_return status.error().message();
                    }
                    parameters.push_back(std::string(status->name.text()));
                    break;
                }
                case protocol::BackendMessageKind::BackendKeyData: key = protocol::parse_cancellation_key(body); break;
                case protocol::BackendMessageKind::ReadyForQuery:
                    // The size is checked first because body[0] on an empty span is undefined. A
                    // new session is outside any transaction, so a status other than Idle counts
                    // as a failed login.
                    if (body.size() != 1 || protocol::parse_readiness(std::to_integer<std::uint8_t>(body[0])) !=
                                                protocol::Readiness::Idle) {
                        co_return "not idle";
                    }
                    co_return "";
                // An ErrorResponse, such as one for an unknown database, ends here too, and so
                // does a notice. The text names the message kind and leaves out its body.
                default: co_return std::string("unexpected") + std::string(protocol::debug_text(header->kind));
            }
        }
    }

    PostgresCoordinates pg;
    boost::asio::io_context io;
    // Declared after io: the socket is built from it and, as members are destroyed in reverse
    // order, goes away before it.
    Tcp::socket socket{io};
    std::vector<std::byte> buffer = std::vector<std::byte>(8192);
    // Capturing starts when the fixture is built, so a line logged during the login would count in
    // NoticeIsLogged as well.
    logging::LogCapture capture{logging::Level::Info};
    const std::shared_ptr<logging::MemorySink>& sink = capture.sink();
    std::vector<std::string> parameters;
    std::optional<protocol::CancelKey> key;
};

TEST_F(Postgres, LoginGivesParametersAndACancelKey) {
    EXPECT_TRUE(key.has_value());
    EXPECT_NE(std::find(parameters.begin(), parameters.end(), "server_version"), parameters.end());
    EXPECT_NE(std::find(parameters.begin(), parameters.end(), "client_encoding"), parameters.end());
}

// The result has two layers: the outer one tells whether the query worked, the inner one whether
// the value is NULL. The second query also shows that the first one was read up to its end.
TEST_F(Postgres, SelectTrueGivesT) {
    const auto value = protocol_tests::run(io, simple::single_value::single_value(socket, buffer, "SELECT true"));
    ASSERT_TRUE(value.has_value()) << errors::chain_text(value.error());
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ(protocol_tests::text(**value), "t");

    const auto null = protocol_tests::run(io, simple::single_value::single_value(socket, buffer, "SELECT NULL"));
    ASSERT_TRUE(null.has_value()) << errors::chain_text(null.error());
    EXPECT_FALSE(null->has_value());
}

TEST_F(Postgres, ServerErrorCarriesItsSqlState) {
    const auto value = protocol_tests::run(io, simple::single_value::single_value(socket, buffer, "SELECT 1/0"));
    ASSERT_FALSE(value.has_value());
    // Each layer of the error is unwrapped by its type, and the pointer is asserted before use, so
    // a different failure prints its chain instead of crashing.
    const auto* fetch = value.error().get_if<simple::single_value::Error::FetchResponse>();
    ASSERT_NE(fetch, nullptr) << errors::chain_text(value.error());
    const auto* sql = fetch->source.get_if<simple::Error::SqlError>();
    ASSERT_NE(sql, nullptr) << errors::chain_text(value.error());
    EXPECT_EQ(postgre_sql_errors::code_text(sql->error.sqlstate_code), "22012");
    EXPECT_EQ(sql->error.severity, postgre_sql_errors::ErrorSeverity::ERROR);
    // Just the start is compared, since the fields after it come from the server and can differ
    // between installations.
    EXPECT_TRUE(
        errors::chain_text(value.error())
            .starts_with("Unable to fetch a query response\nCaused by:\n  -> SQL error response: PostgreError {\n"
                         "    severity: ERROR,\n    sqlstate_code: DataException(DivisionByZero),\n"));

    // The server still sends its ReadyForQuery; the connection goes on.
    const auto ready = protocol_tests::run(io, protocol::load_backend_message(socket, buffer));
    // Without this read the next query would meet the old ReadyForQuery first and take it for its
    // own answer, which gives "No response to a query received".
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->kind, protocol::BackendMessageKind::ReadyForQuery);
    const auto value_after = protocol_tests::run(io, simple::single_value::single_value(socket, buffer, "SELECT 'x'"));
    ASSERT_TRUE(value_after.has_value());
    EXPECT_EQ(protocol_tests::text(**value_after), "x");
}

TEST_F(Postgres, NoticeIsLogged) {
    // The closure is a temporary that lives until the end of this full expression. As run
    // completes the coroutine within it, the captured references stay valid; a coroutine resumed
    // later would find them dangling.
    const auto finished = protocol_tests::run(io, [&]() -> boost::asio::awaitable<std::string> {
        auto started = co_await simple::start_simple_query(socket, buffer, "DO $$ BEGIN RAISE NOTICE 'hello'; END $$");
        if (!started) {
            co_return errors::chain_text(started.error());
        }
        auto done = co_await started->finish_simple_query();
        co_return done ? "" : errors::chain_text(done.error());
    }());
    EXPECT_EQ(finished, "");
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1U);
    // Severity appears twice because the server sends it in two fields, 'S' and 'V'. A real server
    // adds more fields after the message text, hence the comparison of the start alone.
    EXPECT_TRUE(lines[0].starts_with(
        "[INFO] [protocol::async_simple_query] Notice response received: Severity: NOTICE\nSeverity: NOTICE\n"
        "Sql code: 00000\nhello\n"))
        << lines[0];
}

TEST_F(Postgres, RowsOfASeries) {
    const auto rows = protocol_tests::run(io, [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto started = co_await simple::start_simple_query(socket, buffer,
                                                           "SELECT g, NULL FROM generate_series(1, 3) g");
        auto response = co_await started->fetch_response();
        // Returning the empty list makes the comparison at the end fail, so an early error cannot
        // pass unnoticed.
        if (!response || !*response) {
            co_return seen;
        }
        while (true) {
            auto row = co_await started->fetch_row();
            // An error and the end of the rows both leave the loop; a row lost to an error shows
            // up as a gap in the expected list.
            if (!row || !*row) {
                break;
            }
            // Each call moves on to the next column, so the order of these two calls decides which
            // is g and which is the NULL.
            auto first = (*row)->next_data_row_column();
            auto second = (*row)->next_data_row_column();
            seen.push_back(protocol_tests::text(*(*first)->value) + ((*second)->is_null() ? "|NULL" : "|?"));
        }
        auto done = co_await started->finish_simple_query();
        seen.push_back(done ? "done" : "failed");
        co_return seen;
    }());
    EXPECT_EQ(rows, (std::vector<std::string>{"1|NULL", "2|NULL", "3|NULL", "done"}));
}

}  // namespace
