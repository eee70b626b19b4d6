/*
 * Checks the settings that lead tests to a real PostgreSQL server, and the server itself. Two
 * tests connect to it and ask for TLS, one of them going on to a verified handshake. The others
 * need no server: they fill the process environment with made-up values through ScopedEnv, call
 * the reader of those variables and compare its result or its complaint.
 */
#include "testkit/postgres_env.hpp"
#include "testkit/run.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "testkit/pg_messages.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Answers an SSLRequest; with TLS verifies the server certificate against
// the CA for the name "localhost".
asio::awaitable<void> request_tls(const testkit::PostgresEnv& pg, char& answer, bool handshake) {
    // The context is declared before the stream, which uses it, and both live in this coroutine's
    // frame until the handshake is over.
    auto executor = co_await asio::this_coro::executor;
    ssl::context context(ssl::context::tls_client);
    context.load_verify_file(pg.ca_path);
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(executor, context);
    // The name is given explicitly because the connection is made by address: make_address accepts
    // only a numeric host and throws on a name.
    stream.set_verify_callback(ssl::host_name_verification("localhost"));
    co_await stream.next_layer().async_connect({asio::ip::make_address(pg.host), pg.port}, asio::use_awaitable);
    co_await asio::async_write(stream.next_layer(), asio::buffer(testkit::frontend::ssl_request()),
                               asio::use_awaitable);
    // The request and its one-byte answer travel unencrypted, below the TLS layer. Exactly one
    // byte is read so that the handshake starts at a clean boundary. The handshake follows only on
    // 'S', and a certificate that fails verification makes it throw.
    co_await asio::async_read(stream.next_layer(), asio::buffer(&answer, 1), asio::use_awaitable);
    if (handshake && answer == 'S') {
        co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
}

using testkit::run;

TEST(RealPostgres, AnswersAnSslRequestWithS) {
    testkit::PostgresEnv pg;
    TYRN_REQUIRE_POSTGRES(pg);
    asio::io_context io;
    char answer = 0;
    run(io, request_tls(pg, answer, false));
    EXPECT_EQ(answer, 'S');
}

TEST(RealPostgres, ServerCertificateVerifiesAgainstTheCaForLocalhost) {
    testkit::PostgresEnv pg;
    TYRN_REQUIRE_POSTGRES(pg);
    asio::io_context io;
    char answer = 0;
    // The letter alone says nothing about the certificate; the verification shows in the handshake
    // ending without an exception.
    run(io, request_tls(pg, answer, true));
    EXPECT_EQ(answer, 'S');
}

// Sets the variables for the scope of a test and restores them after.
class ScopedEnv {
public:
    // A null value removes the variable, which differs from setting it to an empty string.
    void set(const char* name, const char* value) {
        // Only the first call for a name saves the old value. If SCRAM's variable is set to "s"
        // and then removed, a second save would store "s" and the destructor would put back the
        // test's value. The text is copied because setenv may invalidate the pointer from getenv.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // An empty optional means that the variable did not exist before, so restoring has to remove
    // it.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Gives a valid starting point, so a test can spoil one variable and be sure that the complaint is
// about that one.
void set_complete(ScopedEnv& env) {
    env.set("TYRN_TEST_PG_HOST", "127.0.0.1");
    env.set("TYRN_TEST_PG_PORT", "5432");
    env.set("TYRN_TEST_PG_SOCKET_DIR", "/tmp/pg/socket");
    env.set("TYRN_TEST_PG_DATABASE", "tyrn_test");
    env.set("TYRN_TEST_PG_PASSWORD", "secret");
    env.set("TYRN_TEST_PG_USER_TRUST", "t");
    env.set("TYRN_TEST_PG_USER_PASSWORD", "p");
    env.set("TYRN_TEST_PG_USER_MD5", "m");
    env.set("TYRN_TEST_PG_USER_SCRAM", "s");
    env.set("TYRN_TEST_PG_SUPERUSER", "postgres");
    env.set("TYRN_TEST_PG_CA", "/tmp/pg/certs/ca.pem");
    env.set("TYRN_TEST_PG_CERT_DIR", "/tmp/pg/certs");
    env.set("TYRN_TEST_PG_BIN", "/usr/lib/postgresql/15/bin");
}

TEST(PostgresEnv, ReadsEveryVariable) {
    ScopedEnv env;
    set_complete(env);
    auto pg = testkit::postgres_env();
    ASSERT_TRUE(pg);
    EXPECT_EQ(pg->port, 5432);
    EXPECT_EQ(pg->user_md5, "m");
    EXPECT_EQ(pg->ca_path, "/tmp/pg/certs/ca.pem");
    // Built from the socket directory and the port, following PostgreSQL's naming of its Unix
    // socket files.
    EXPECT_EQ(pg->socket_path(), "/tmp/pg/socket/.s.PGSQL.5432");
    EXPECT_EQ(testkit::postgres_env_problem(), "");
}

TEST(PostgresEnv, NamesWhatIsMissingOrMalformed) {
    struct Case {
        const char* name;
        const char* value;
        const char* problem;
    };
    // An empty value counts as not set. "54x" begins with digits but must be rejected as a whole,
    // and 70000 is a number above 65535, the highest port.
    for (const Case& c : {Case{"TYRN_TEST_PG_USER_SCRAM", nullptr, "TYRN_TEST_PG_USER_SCRAM is not set"},
                          Case{"TYRN_TEST_PG_CA", "", "TYRN_TEST_PG_CA is not set"},
                          Case{"TYRN_TEST_PG_PORT", "54x", "TYRN_TEST_PG_PORT is not a port number: 54x"},
                          Case{"TYRN_TEST_PG_PORT", "70000", "TYRN_TEST_PG_PORT is not a port number: 70000"}}) {
        // Created anew in each round, so one case's change is undone before the next begins.
        ScopedEnv env;
        set_complete(env);
        env.set(c.name, c.value);
        EXPECT_FALSE(testkit::postgres_env()) << c.name;
        EXPECT_EQ(testkit::postgres_env_problem(), c.problem);
    }
}

}  // namespace
