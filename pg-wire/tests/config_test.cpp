/*
 * Checks the connection string parser and the quoting function against each other and against
 * fixed texts. Each parser case is a string and one expected text, which holds either the four
 * parsed settings or the error message, so accepted and refused inputs share one table. The
 * quoting test sends awkward names through both functions and expects them back unchanged.
 */
#include "pg_wire/config.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct StringCase {
    std::string text;
    std::string parsed;  // "host|port|user|dbname", or the error text
};

// Flattens either outcome to one text, so a case fails with a readable difference. An empty dbname
// shows as nothing after the last bar, as in "h|5432|u|".
std::string show(const errors::Result<pg_wire::ConnectConfig, pg_wire::Error>& parsed) {
    if (!parsed) return parsed.error().message();
    return parsed->host + "|" + std::to_string(parsed->port) + "|" + parsed->user + "|" + parsed->dbname;
}

class ConnectionString : public ::testing::TestWithParam<StringCase> {};

TEST_P(ConnectionString, ParsesOrRefuses) {
    EXPECT_EQ(show(pg_wire::parse_connection_string(GetParam().text)), GetParam().parsed);
}

// The cases without a port expect 5432, which parse_connection_string leaves at the config's
// default. The C++ literal 'it\\'s \\\\' is 'it\'s \\' to the parser and yields it's followed by a
// blank and one backslash.
INSTANTIATE_TEST_SUITE_P(
    Strings, ConnectionString,
    ::testing::Values(
        StringCase{"host=10.0.0.5 user=velk port=5433 dbname=vintrel", "10.0.0.5|5433|velk|vintrel"},
        StringCase{"host=fd10::2 user=velk port=5432 dbname=vintrel", "fd10::2|5432|velk|vintrel"},
        StringCase{"  user = app\thost=localhost  ", "localhost|5432|app|app"},
        StringCase{"host=h user='my user' dbname='it''s'", "invalid connection string: missing \"=\" after \"'s'\""},
        StringCase{"host=h user='my user' dbname='it\\'s \\\\'", "h|5432|my user|it's \\"},
        StringCase{"host=h user=u dbname=''", "h|5432|u|"}, StringCase{"host=h user=u sslmode=disable", "h|5432|u|u"},
        StringCase{"host=h user=u sslmode=require",
                   "invalid connection string: sslmode \"require\" is not supported: this client never uses TLS"},
        StringCase{"host=h user=u password=secret", "invalid connection string: unknown key \"password\""},
        StringCase{"host=h user=u port=0", "invalid connection string: invalid port \"0\""},
        StringCase{"host=h user=u port=65536", "invalid connection string: invalid port \"65536\""},
        StringCase{"host=h user=u port=54x", "invalid connection string: invalid port \"54x\""},
        StringCase{"host=h user='u", "invalid connection string: unterminated quoted value of \"user\""},
        StringCase{"host=h user", "invalid connection string: missing \"=\" after \"user\""},
        StringCase{"user=u", "invalid connection string: no host"},
        StringCase{"host=h", "invalid connection string: no user"}));

TEST(QuoteConnectionValue, PlainNamesUnchangedOthersSurviveTheParse) {
    EXPECT_EQ(pg_wire::quote_connection_value("velk"), "velk");
    EXPECT_EQ(pg_wire::quote_connection_value("vintrel-2_x"), "vintrel-2_x");
    EXPECT_EQ(pg_wire::quote_connection_value(""), "''");
    // The last name would add a pair of its own if left unquoted: user would be read as "x" and
    // dbname=other as a separate setting.
    for (const std::string name : {"my user", "it's", "back\\slash", "x dbname=other"}) {
        const auto parsed = pg_wire::parse_connection_string("host=h user=" + pg_wire::quote_connection_value(name) +
                                                             " dbname=" + pg_wire::quote_connection_value(name));
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful parse.
        ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error().message();
        EXPECT_EQ(parsed->user, name);
        EXPECT_EQ(parsed->dbname, name);
    }
}

}  // namespace
