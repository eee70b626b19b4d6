// The client handshake and authentication, byte for byte over the test
// kit's memory streams.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "protocol/md5.hpp"
#include "testkit/memory_stream.hpp"
#include "testkit/pg_messages.hpp"
#include "testkit/run.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/handshake/client_handshake.hpp"

namespace tyrn::handshake {
namespace {

namespace asio = boost::asio;
namespace frontend = testkit::frontend;
namespace backend = testkit::backend;
using Kind = HandshakeError::Kind;
using Outcome = errors::Result<HandshakeOutcome, HandshakeError>;

// The negative secret makes the expected key data depend on all 32 bits and the sign being sent
// unchanged.
constexpr CancelKey session_key{4242, -17};

const connection::ConnectionAddress peer = connection::IpSocketAddress::v4({127, 0, 0, 1}, 50000);

// The full sequence that ends a successful login, in the order the client must see it. Without a
// version the server_version status is left out altogether, not sent empty.
std::string closing(std::optional<std::string> server_version = std::nullopt) {
    std::string bytes = backend::authentication_ok() + backend::parameter_status("client_encoding", "UTF8");
    if (server_version) bytes += backend::parameter_status("server_version", *server_version);
    return bytes + backend::backend_key_data(session_key.process_id, session_key.secret_key) +
           backend::ready_for_query('I');
}

// An ErrorResponse body: the fields S, C and M, each ended by a NUL, then one more NUL that ends
// the list. The NULs are added as characters because one inside a literal would cut the text
// short.
std::string fatal(std::string_view code, std::string_view message) {
    return backend::message(
        'E', std::string("SFATAL") + '\0' + "C" + std::string(code) + '\0' + "M" + std::string(message) + '\0' + '\0');
}

// Start-up packets have no type byte. The length counts itself and the code, so an empty body
// gives 8 and "abcd" gives 12.
std::string untyped(std::int32_t code, std::string_view body) {
    return testkit::int32_bytes(static_cast<std::int32_t>(8 + body.size())) + testkit::int32_bytes(code) +
           std::string(body);
}

std::string startup(const std::vector<std::pair<std::string, std::string>>& parameters) {
    return frontend::startup_message(parameters);
}

// Holds what a handshake reads from outside: the credentials, the databases with a connection, the
// TLS acceptor and the server version. alice is trusted, bob uses MD5 and carol uses SCRAM, so the
// user name in a start-up packet picks the exchange under test.
class HandshakeTest : public testing::Test {
protected:
    HandshakeTest() {
        auth_users::AuthUsers table;
        table["alice"]["alice"] = auth_users::TrustAuth{};
        table["alice"]["shop"] = auth_users::TrustAuth{};
        table["alice"]["orphan"] = auth_users::TrustAuth{};  // no connection entry
        table["bob"]["bob"] = auth_users::Md5Auth{auth_users::md5_stored_password("bob", "secret")};
        table["carol"]["carol"] = auth_users::ScramAuth{auth_users::scram_user_secret("carol", "secret")};
        users = std::make_shared<const auth_users::AuthUsers>(std::move(table));
        // The pair of alice and orphan is missing from this second table. It therefore passes the
        // credential lookup and fails at the later check for a connection.
        auth_users::UserDatabases databases;
        databases["alice"] = {"alice", "shop"};
        databases["bob"] = {"bob"};
        databases["carol"] = {"carol"};
        user_databases = std::make_shared<const auth_users::UserDatabases>(std::move(databases));
        // Has no certificate loaded. It is enough for the tests that use it, since they end before
        // a TLS handshake.
        tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    }

    // The result points into the fixture and the caller's buffer without owning either, so it must
    // not outlive them.
    HandshakeInputs inputs(std::span<std::byte> buffer) {
        HandshakeInputs result;
        result.buffer = buffer;
        result.server_version = server_version;
        result.cancel_key = session_key;
        // A null pointer means that TLS is not available, which is the case unless a test sets
        // tls.
        result.tls = tls ? &*tls : nullptr;
        result.auth_users = users.get();
        result.user_databases = user_databases.get();
        return result;
    }

    // Runs the handshake over a scripted stream; `written` gets what it sent.
    Outcome run(testkit::ReadScript script, std::string& written, std::size_t buffer_size = 4096) {
        testkit::MemoryStream stream(io.get_executor(), std::move(script));
        std::vector<std::byte> buffer(buffer_size);
        auto handshake_inputs = inputs(buffer);
        auto outcome = testkit::run(io, client_handshake(stream, peer, handshake_inputs));
        // Taken after a failure as well, since tests also check what went out before the error. It
        // replaces what an earlier run left there.
        written = stream.written();
        return outcome;
    }

    // Runs the handshake against a client coroutine on the other end of a pair.
    template <typename Client>
    Outcome run_with_client(Client client, std::string& client_saw) {
        // Used where the client's answer depends on what the server sent, such as a salt or nonce,
        // which a script fixed beforehand cannot give.
        auto [server_end, client_end] = testkit::MemoryStream::make_pair(io.get_executor());
        std::vector<std::byte> buffer(4096);
        auto handshake_inputs = inputs(buffer);
        auto both = [&]() -> asio::awaitable<Outcome> {
            auto outcome = co_await client_handshake(server_end, peer, handshake_inputs);
            // Closes on success and failure alike; a client in read_until_closed would otherwise
            // wait for more bytes for good.
            server_end.close();
            co_return outcome;
        };
        std::string seen;
        // The client runs detached on the same io_context, so both coroutines take turns while
        // testkit::run drives them. It refers to client_end and seen, which are locals of this
        // function.
        asio::co_spawn(io, client(client_end, seen), asio::detached);
        auto outcome = testkit::run(io, both());
        client_saw = seen;
        return outcome;
    }

    asio::io_context io;
    auth_users::SharedAuthUsers users;
    auth_users::SharedUserDatabases user_databases;
    std::shared_ptr<asio::ssl::context> tls_context;
    std::optional<config::tls_server::ClientTlsAcceptor> tls;
    std::shared_ptr<const std::string> server_version;
};

// What the client sends, one read each.
struct Reads {
    // The two constructors let a table row give either one string or a braced list of them.
    Reads(std::string one) : chunks{std::move(one)} {}  // NOLINT: implicit on purpose
    Reads(std::initializer_list<std::string> many) : chunks(many) {}
    std::vector<std::string> chunks;
};

// One row of the table: what the client sends, the exact bytes it must get back, and the error the
// handshake must end with, if there is one.
struct ScriptCase {
    const char* name;
    Reads input;
    std::string expected_written;
    std::optional<Kind> expected_error;  // none: Ready with user alice
};

// Joins the fixture with the table, so each row runs with users and databases of its own.
class HandshakeScripts
    : public HandshakeTest
    , public testing::WithParamInterface<ScriptCase> {};

TEST_P(HandshakeScripts, SendsExactlyTheScriptedBytes) {
    const ScriptCase& c = GetParam();
    std::string written;
    testkit::ReadScript script;
    // Each string is a read of its own, so the packets of a row arrive one after the other and not
    // joined.
    for (const auto& chunk : c.input.chunks) script.chunk(chunk);
    auto outcome = run(std::move(script), written);
    // Compared before the outcome is looked at, so failing rows are also held to the exact bytes
    // sent, and an empty text means that the handshake said nothing.
    EXPECT_EQ(written, c.expected_written);
    if (c.expected_error) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), *c.expected_error) << errors::chain_text(outcome.error());
    } else {
        ASSERT_TRUE(outcome.has_value()) << errors::chain_text(outcome.error());
        ASSERT_TRUE(std::holds_alternative<HandshakeReady>(outcome->value));
        EXPECT_EQ(std::get<HandshakeReady>(outcome->value).user.text(), "alice");
    }
}

// The smallest start-up packet that leads to a session: a trusted user and no database.
const std::string alice = startup({{"user", "alice"}});

// Separates what becomes a session setting from what does not. application_name is kept, and
// options is split into its parts. The user, replication and _pq_. parameters do not show up among
// the settings.
TEST_F(HandshakeTest, StartupParametersBecomeTheClientsSettings) {
    std::string written;
    testkit::ReadScript script;
    script.chunk(startup({{"user", "alice"},
                          {"application_name", "app"},
                          {"replication", "database"},
                          {"options", "-c search_path=s1 --work-mem=8MB"},
                          {"_pq_.unknown", "1"}}));
    auto outcome = run(std::move(script), written);
    ASSERT_TRUE(outcome.has_value()) << errors::chain_text(outcome.error());
    const auto& ready = std::get<HandshakeReady>(outcome->value);
    EXPECT_EQ(ready.application_name, "app");
    // Both forms within options are understood: -c name=value, and --name=value where a dash in
    // the name turns into an underscore, so --work-mem gives work_mem.
    const relay::SessionSettings expected{{"application_name", "app"}, {"search_path", "s1"}, {"work_mem", "8MB"}};
    EXPECT_EQ(ready.settings, expected);
}

// The version code holds the major number in its upper 16 bits and the minor in the lower: 196608
// is 3.0, 196609 is 3.1, 131072 is 2.0, and 80877110 is 1234 * 65536 + 5686, reported as
// 1234.5686. Malformed packets end without a reply, while refused ones get an error first. In
// closed_inside_body the packet is 12 bytes long and cut to 10, so the header is complete and two
// bytes of the body are missing. In cancel_too_short_for_key the four bytes are enough for the
// process id alone.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeScripts,
    testing::Values(
        ScriptCase{"trust", alice, closing(), std::nullopt},
        ScriptCase{"ssl_declined_then_plain", {frontend::ssl_request(), alice}, "N" + closing(), std::nullopt},
        ScriptCase{"two_ssl_requests_declined",
                   {frontend::ssl_request(), frontend::ssl_request(), alice},
                   "NN" + closing(),
                   std::nullopt},
        ScriptCase{"ssl_request_with_extra_body",
                   {untyped(ssl_request_code, "abcd"), alice},
                   "N" + closing(),
                   std::nullopt},
        ScriptCase{"gssenc_declined_then_plain",
                   {untyped(gssenc_request_code, ""), alice},
                   "N" + closing(),
                   std::nullopt},
        // Another minor version of 3, or options of the protocol: told what it gets, and served.
        ScriptCase{"protocol_3_1_negotiated", frontend::startup_message(196609, {{"user", "alice"}}),
                   backend::negotiate_protocol_version(196608, {}) + closing(), std::nullopt},
        ScriptCase{"protocol_options_listed", startup({{"user", "alice"}, {"_pq_.a", "1"}, {"_pq_.b", "x"}}),
                   backend::negotiate_protocol_version(196608, {"_pq_.a", "_pq_.b"}) + closing(), std::nullopt},
        ScriptCase{"negotiated_then_missing_user", frontend::startup_message(196610, {{"_pq_.a", "1"}}),
                   backend::negotiate_protocol_version(196608, {"_pq_.a"}) +
                       fatal("28000", "no PostgreSQL user name specified in startup packet"),
                   Kind::MissingUser},
        // Other major versions are refused, those before 3 in their own error format.
        ScriptCase{"protocol_2_0_refused", untyped(131072, std::string("user\0alice\0\0", 12)),
                   std::string("EFATAL:  unsupported frontend protocol 2.0: server supports 3.0 to 3.0\n") + '\0',
                   Kind::UnsupportedProtocol},
        ScriptCase{"protocol_4_0_refused", frontend::startup_message(262144, {{"user", "alice"}}),
                   fatal("0A000", "unsupported frontend protocol 4.0: server supports 3.0 to 3.0"),
                   Kind::UnsupportedProtocol},
        ScriptCase{"unknown_request_code_refused", untyped(80877110, ""),
                   fatal("0A000", "unsupported frontend protocol 1234.5686: server supports 3.0 to 3.0"),
                   Kind::UnsupportedProtocol},
        ScriptCase{"database_given", startup({{"user", "alice"}, {"database", "shop"}}), closing(), std::nullopt},
        ScriptCase{"second_user_wins", startup({{"user", "zed"}, {"user", "alice"}}), closing(), std::nullopt},
        // The rest of the closing messages waits for a backend to take them.
        ScriptCase{"settings_wait_for_a_backend",
                   startup({{"user", "alice"}, {"options", "-c x=1"}, {"client_encoding", "LATIN1"}}),
                   std::string("R\0\0\0\x08\0\0\0\0", 9), std::nullopt},
        ScriptCase{"missing_user", startup({{"database", "shop"}}),
                   fatal("28000", "no PostgreSQL user name specified in startup packet"), Kind::MissingUser},
        ScriptCase{"empty_user", startup({{"user", ""}, {"database", "shop"}}),
                   fatal("28000", "no PostgreSQL user name specified in startup packet"), Kind::MissingUser},
        ScriptCase{"empty_startup_body", untyped(196608, ""), "", Kind::ParametersParse},
        ScriptCase{"no_closing_nul", untyped(196608, std::string("user\0alice\0", 11)), "", Kind::ParametersParse},
        ScriptCase{"value_without_nul", untyped(196608, std::string("user\0alice", 10)), "", Kind::ParametersParse},
        ScriptCase{"unknown_pair", startup({{"user", "mallory"}}),
                   fatal("28000", "Unknown user name, database name, or invalid combination of user and database"),
                   Kind::UnknownUserDatabase},
        ScriptCase{"pair_without_connection", startup({{"user", "alice"}, {"database", "orphan"}}),
                   fatal("3D000", "No backend available with requested user name and database"),
                   Kind::UnknownUserDatabase},
        ScriptCase{"length_below_eight", testkit::int32_bytes(7) + testkit::int32_bytes(196608), "",
                   Kind::InvalidRawLength},
        ScriptCase{"closed_before_header", std::string("\0\0", 2), "", Kind::HeaderRead},
        ScriptCase{"closed_inside_body", untyped(196608, "user").substr(0, 10), "", Kind::BodyRead},
        ScriptCase{"cancel_too_short_for_pid", untyped(cancel_request_code, ""), "", Kind::CancelProcessId},
        ScriptCase{"cancel_too_short_for_key", untyped(cancel_request_code, "abcd"), "", Kind::CancelSecretKey}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST_F(HandshakeTest, CancelRequestsGiveTheirPairAndSendNothing) {
    // The second round adds eight bytes after the pair, which must be ignored and not refused.
    for (const std::string& extra : {std::string(), std::string("12345678")}) {
        std::string written;
        // Process id first, then the secret, four bytes each; the negative secret checks that the
        // sign is kept.
        auto body = testkit::int32_bytes(77) + testkit::int32_bytes(-5) + extra;
        auto outcome = run(testkit::ReadScript().chunk(untyped(cancel_request_code, body)), written);
        ASSERT_TRUE(outcome.has_value()) << errors::chain_text(outcome.error());
        const auto& cancel = std::get<HandshakeCancel>(outcome->value);
        EXPECT_EQ(cancel.process_id, 77);
        EXPECT_EQ(cancel.secret_key, -5);
        // A cancel request gets no reply on its own connection, whatever becomes of it.
        EXPECT_EQ(written, "");
    }
}

// Eight bytes are the length and the version code, which is enough to know that this is a plain
// start-up. The stream stays open without sending more, so a handshake that waited for the body
// would never return.
TEST_F(HandshakeTest, OnlyTlsRefusesAPlainStartupBeforeItsBodyButServesCancels) {
    // The second member makes TLS a requirement and not just an offer.
    tls = config::tls_server::ClientTlsAcceptor{tls_context, true};
    std::string written;
    // Only the header arrives: the refusal must not wait for the body.
    auto outcome = run(testkit::ReadScript().chunk(alice.substr(0, 8)).stay_open(), written);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), Kind::TlsRequired);
    EXPECT_EQ(written, fatal("08004", "TLS session is required to proceed"));

    // A cancel request is accepted without TLS even in this mode. run replaces written, so the
    // empty text belongs to this run and not to the refusal before it.
    auto cancel = run(testkit::ReadScript().chunk(frontend::cancel_request(1, 2)), written);
    ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ(written, "");
}

// Goes with the trust row above, where no version is known: the status is then left out, and here
// it comes right after client_encoding.
TEST_F(HandshakeTest, TheServerVersionFollowsTheClientEncoding) {
    server_version = std::make_shared<const std::string>("16.1");
    std::string written;
    auto outcome = run(testkit::ReadScript().chunk(alice), written);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(written, closing("16.1"));
}

TEST_F(HandshakeTest, ABufferBelowEightBytesFailsBeforeReading) {
    std::string written;
    // The script has no data and does not end, so a read would never finish. That an outcome comes
    // back at all shows that the size is checked first; 7 is one byte less than the header needs.
    auto outcome = run(testkit::ReadScript().stay_open(), written, 7);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "Provided buffer is too short: 8 bytes required");
}

// The packet is 223 bytes: 8 for the header, 11 for the user pair, 203 for the long one and a
// closing NUL. It cannot fit into 64, and the error is the same kind as for a body cut short.
TEST_F(HandshakeTest, AStartupLargerThanTheBufferIsABodyReadError) {
    std::string written;
    auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "alice"}, {"x", std::string(200, 'y')}})), written,
                       64);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), Kind::BodyRead);
}

// The byte ff cannot occur in UTF-8. It becomes the replacement character, the three bytes EF BF
// BD, and the letters on both sides stay. A bad application name does not stop the login.
TEST_F(HandshakeTest, TheApplicationNameKeepsValidTextAndReplacesTheRest) {
    std::string written;
    auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "alice"}, {"application_name", "ps\xffql"}})),
                       written);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<HandshakeReady>(outcome->value).application_name,
              std::optional<std::string>("ps\xEF\xBF\xBDql"));
}

// The client sent no database, so the session has to carry the user name in its place, as the
// lookup of the pair did.
TEST_F(HandshakeTest, ADatabaseNameDefaultsToTheUser) {
    std::string written;
    auto outcome = run(testkit::ReadScript().chunk(alice), written);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<HandshakeReady>(outcome->value).database.text(), "alice");
}

TEST(ClientIdentity, ShowsTheDatabaseOnlyWhenItDiffers) {
    const auto alice_name = c_strings::to_c_string("alice");
    const auto shop = c_strings::to_c_string("shop");
    // The database differs from the user name, so it is shown.
    EXPECT_EQ(fmt_client_identity(peer, alice_name, shop, std::string("psql")),
              "127.0.0.1:50000 \"alice\" (\"psql\", db \"shop\")");
    // Here the two are equal and the database is left out. A missing application name is stated in
    // words.
    EXPECT_EQ(fmt_client_identity(peer, alice_name, alice_name, std::nullopt),
              "127.0.0.1:50000 \"alice\" (no application name)");
}

// What the handshake sends until it closes its end.
asio::awaitable<void> read_until_closed(testkit::MemoryStream& stream, std::string& seen) {
    std::array<char, 256> rest{};
    for (;;) {
        // as_tuple returns the error code instead of throwing, so the end of the stream is a
        // normal way out of the loop.
        auto [code, count] = co_await stream.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        if (code || count == 0) break;
        seen.append(rest.data(), count);
    }
}

// MD5 exchanges: the client reads the salt and answers with `answer(salt)`.
struct Md5Case {
    const char* name;
    // A function and not a fixed text, because the right answer depends on the salt drawn for this
    // exchange.
    std::function<std::string(const std::string& salt)> answer;
    std::string expected_tail;  // what follows AuthenticationMD5Password
    std::optional<std::string> expected_error;
};

// Runs each MD5 row against a live client, since a script could not know the salt in advance.
class Md5Exchanges
    : public HandshakeTest
    , public testing::WithParamInterface<Md5Case> {};

// Makes the password message that bob would send with the right password, with the hex digits in
// upper case if asked.
std::string md5_answer(const std::string& salt, bool upper) {
    const auto user = c_strings::to_c_string("bob");
    const auto password = c_strings::to_c_string("secret");
    std::string hash = protocol::md5_password_hash(
        user, password, std::span<const std::byte>(reinterpret_cast<const std::byte*>(salt.data()), salt.size()));
    if (upper) {
        // Starts at 3 to leave the md5 prefix alone: the digits may be in either case, but the
        // prefix may not, as the capital_prefix row shows.
        for (std::size_t i = 3; i < hash.size(); ++i) hash[i] = static_cast<char>(std::toupper(hash[i]));
    }
    return frontend::password_message(hash);
}

TEST_P(Md5Exchanges, AnswerDecidesTheOutcome) {
    const Md5Case& c = GetParam();
    auto client = [&](testkit::MemoryStream& stream, std::string& seen) -> asio::awaitable<void> {
        auto start = startup({{"user", "bob"}});
        co_await protocol::write_all(stream, std::as_bytes(std::span(start)));
        // The request is 13 bytes: one for the type, four for the length, four for the method code
        // and four of salt, which begin at offset 9.
        std::array<char, 13> request{};
        co_await protocol::read_exact(stream, std::as_writable_bytes(std::span(request)));
        const std::string salt(request.data() + 9, 4);
        // The request stays at the front of seen, so what follows the salt can be compared from
        // offset 13 on.
        seen.assign(request.data(), request.size());
        auto answer = c.answer(salt);
        co_await protocol::write_all(stream, std::as_bytes(std::span(answer)));
        // Reads on to the end, so the comparison also catches bytes sent after the expected tail.
        co_await read_until_closed(stream, seen);
    };
    logging::LogCapture logs;
    std::string seen;
    auto outcome = run_with_client(client, seen);
    // Has to stop the test here, because substr would throw on a text shorter than its start.
    ASSERT_GE(seen.size(), 13u);
    // The length of 12 does not count the type byte, and 5 is the code for an MD5 password. The
    // four bytes of salt are random and are left out of the comparison.
    EXPECT_EQ(seen.substr(0, 9), std::string("R\0\0\0\x0c\0\0\0\x05", 9));
    EXPECT_EQ(seen.substr(13), c.expected_tail);
    if (c.expected_error) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(), *c.expected_error);
    } else {
        EXPECT_TRUE(outcome.has_value()) << errors::chain_text(outcome.error());
    }
}

// Two kinds of refusal are kept apart. An answer of the right form with a wrong digest gets 28P01
// and "Invalid password". Anything that is not md5 and digits, or not a password message at all,
// gets 28000 with "No message"; the returned error then says which of the two it was.
INSTANTIATE_TEST_SUITE_P(
    Table, Md5Exchanges,
    testing::Values(Md5Case{"right_answer", [](const std::string& salt) { return md5_answer(salt, false); }, closing(),
                            std::nullopt},
                    Md5Case{"upper_case_hex", [](const std::string& salt) { return md5_answer(salt, true); }, closing(),
                            std::nullopt},
                    Md5Case{"wrong_password",
                            [](const std::string&) { return frontend::password_message("md5" + std::string(32, '0')); },
                            fatal("28P01", "Invalid password"), "Authentication failed (Invalid credentials)"},
                    Md5Case{"cleartext_password",
                            [](const std::string&) { return frontend::password_message("secret"); },
                            fatal("28000", "No message"), "Authentication failed (Invalid credentials format)"},
                    Md5Case{"capital_prefix",
                            [](const std::string& salt) {
                                auto answer = md5_answer(salt, false);
                                // The prefix begins at offset 5, after the type byte and the four
                                // bytes of length. The digits stay right, so the prefix alone
                                // causes the refusal.
                                answer.replace(5, 3, "MD5");
                                return answer;
                            },
                            fatal("28000", "No message"), "Authentication failed (Invalid credentials format)"},
                    Md5Case{"empty_body", [](const std::string&) { return backend::message('p', ""); },
                            fatal("28000", "No message"), "Authentication failed (Invalid credentials format)"},
                    Md5Case{"query_instead", [](const std::string&) { return frontend::query("select 1"); },
                            fatal("28000", "No message"), "Authentication failed (Unexpected packet kind)"}),
    [](const testing::TestParamInfo<Md5Case>& info) { return std::string(info.param.name); });

// The client sends its start-up packet and nothing more, so each run fails while waiting for the
// answer, after the request with its salt has gone out.
TEST_F(HandshakeTest, EveryMd5ExchangeDrawsItsOwnSalt) {
    std::set<std::string> salts;
    for (int i = 0; i < 4; ++i) {
        std::string written;
        auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "bob"}})), written);
        ASSERT_FALSE(outcome.has_value());
        ASSERT_EQ(written.size(), 13u);
        salts.insert(written.substr(9, 4));
    }
    // Asks only that the four salts are not all the same: a chance repeat of two is tolerated, a
    // constant salt is not.
    EXPECT_GT(salts.size(), 1u);
}

// The offer made without TLS. The tests below use it as the exact text that must come first, and
// in part as the only text sent.
std::string sasl_offer_plain() { return backend::authentication_sasl({"SCRAM-SHA-256"}); }

TEST_F(HandshakeTest, ScramOnAPlainConnectionOffersOnlyThePlainMechanism) {
    logging::LogCapture logs;
    std::string written;
    auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "carol"}})), written);
    ASSERT_FALSE(outcome.has_value());
    // The script ends right after the start-up packet, so the offer goes out and reading the
    // answer to it fails.
    EXPECT_EQ(outcome.error().kind(), Kind::LoadAuthResponse);
    // SCRAM-SHA-256-PLUS binds to the TLS channel, so it must not be offered where there is none.
    EXPECT_EQ(written, sasl_offer_plain());
    EXPECT_TRUE(logs.contains("Sending SASL request with names [\"SCRAM-SHA-256\"]"))
        << testing::PrintToString(logs.lines());
}

// Differs from the MD5 exchange, where a query in place of the password is answered with a FATAL
// message: here nothing follows the offer.
TEST_F(HandshakeTest, ScramAnsweredWithAQueryEndsWithoutAnErrorResponse) {
    std::string written;
    auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "carol"}})).chunk(frontend::query("select 1")),
                       written);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), Kind::UnexpectedSaslResponse);
    EXPECT_EQ(written, sasl_offer_plain());
}

TEST_F(HandshakeTest, ScramWithoutInitialDataIsRefusedByTheFirstStep) {
    std::string written;
    // The length of -1 says that no initial data follows. The count of 14 keeps the NUL after the
    // mechanism name, which the string would lose without it.
    const std::string initial = backend::message('p', std::string("SCRAM-SHA-256\0", 14) + testkit::int32_bytes(-1));
    auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "carol"}})).chunk(initial), written);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), Kind::SaslClientFirst);
    EXPECT_EQ(written, sasl_offer_plain());
}

// The mechanism is the plain one, but the first message starts with p=, which claims a channel
// binding. There is no TLS channel to bind to, so the exchange ends at this message.
TEST_F(HandshakeTest, ScramRefusesTheBindingFlagOnAPlainConnection) {
    std::string written;
    const std::string initial = frontend::sasl_initial_response("SCRAM-SHA-256",
                                                                "p=tls-server-end-point,,n=,r=abcdefgh");
    auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "carol"}})).chunk(initial), written);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), Kind::SaslClientFirst);
}

// A proof that does not verify (a wrong password): the final message carries
// the SCRAM error, then FATAL 28P01 follows.
TEST_F(HandshakeTest, AScramProofThatDoesNotVerifyGetsTheErrorThenInvalidPassword) {
    // Plays the client by hand up to a last message that is well formed but carries a wrong proof,
    // so the failure comes from the check of the proof and not from parsing.
    auto client = [&](testkit::MemoryStream& stream, std::string& seen) -> asio::awaitable<void> {
        auto start = startup({{"user", "carol"}});
        co_await protocol::write_all(stream, std::as_bytes(std::span(start)));
        // Read into a buffer of its own, so seen holds only what comes after the client's last
        // message.
        std::string offer(sasl_offer_plain().size(), '\0');
        co_await protocol::read_exact(stream, std::as_writable_bytes(std::span(offer)));
        auto initial = frontend::sasl_initial_response("SCRAM-SHA-256", "n,,n=,r=abcdefgh");
        co_await protocol::write_all(stream, std::as_bytes(std::span(initial)));
        // The type byte, four bytes of length and four of the method code; the text of the
        // server's first message follows.
        std::array<char, 9> head{};
        co_await protocol::read_exact(stream, std::as_writable_bytes(std::span(head)));
        // The length is big-endian in bytes 1 to 4. Only the lower two are read, which is enough
        // for a message below 65536 bytes.
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(head[3]) << 8 |
                                                     static_cast<unsigned char>(head[4]));
        // The length counts itself and the method code, four bytes each, and both have been read,
        // so the text is 8 shorter.
        std::string server_first(length - 8, '\0');
        co_await protocol::read_exact(stream, std::as_writable_bytes(std::span(server_first)));
        // The text begins with r= and the nonce ends at the first comma. With r=abcXYZ,s=... the
        // comma is at 8, so six characters are taken from position 2. The client has to send back
        // this whole nonce, not just its own part.
        const std::string nonce = server_first.substr(2, server_first.find(',') - 2);
        // biws is the base64 form of n,, and so repeats the header of the first message. The proof
        // is 44 base64 characters, which decode to 32 bytes, the size of a SHA-256 result, so its
        // form is accepted.
        auto final_message = frontend::sasl_response("c=biws,r=" + nonce + ",p=" + std::string(43, 'A') + "=");
        co_await protocol::write_all(stream, std::as_bytes(std::span(final_message)));
        co_await read_until_closed(stream, seen);
    };
    std::string seen;
    auto outcome = run_with_client(client, seen);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), Kind::SaslClientFinal);
    // Compares the first 42 characters, the length of this text, because the chain goes on with
    // the cause.
    EXPECT_EQ(errors::chain_text(outcome.error()).substr(0, 42), "Can't handle the SASL client final message");
    EXPECT_EQ(seen, backend::authentication_sasl_final("e=invalid-proof") + fatal("28P01", "Invalid password"));
}

// The first name is a real mechanism, but one for TLS connections, so it was not in the offer; the
// second was not offered either. Unlike a bad first message, this is answered with a FATAL error.
TEST_F(HandshakeTest, ScramRefusesAMechanismThatWasNotOffered) {
    for (const std::string mechanism : {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1"}) {
        std::string written;
        const std::string initial = frontend::sasl_initial_response(mechanism, "n,,n=,r=abcdefgh");
        auto outcome = run(testkit::ReadScript().chunk(startup({{"user", "carol"}})).chunk(initial), written);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(), "Authentication failed (Unsupported SASL mechanism)");
        EXPECT_EQ(written,
                  sasl_offer_plain() + fatal("08P01", "client selected an invalid SASL authentication mechanism"));
    }
}

// Over TLS both mechanisms are offered. A client that could bind but says
// "y" (it believes the server cannot) has seen the offer stripped on the way:
// it is refused, with the server's own SCRAM error, before any key is used.
// A client that says "n" (it cannot bind) or binds is served.
TEST_F(HandshakeTest, ScramOverTlsRefusesAClientThatCouldBindButSaysY) {
    // Calls authenticate_client directly and passes binding data, which takes the place of a TLS
    // connection; the stream itself is plain.
    const auth_users::UserAuth entry = auth_users::ScramAuth{auth_users::scram_user_secret("carol", "secret")};
    // Any 32 bytes will do, since the exchange is not followed up to the step where the client's
    // binding data would be compared.
    const std::vector<std::uint8_t> end_point(32, 7);
    struct Case {
        std::string mechanism;
        std::string client_first;
        bool refused;
    };
    // The letter before the first comma is what differs: y for a client that could bind but
    // believes the server cannot, n for one that cannot, p= for one that binds. Since PLUS was
    // offered, y contradicts what the client must have seen.
    const Case cases[] = {
        {"SCRAM-SHA-256", "y,,n=,r=abcdefgh", true},
        {"SCRAM-SHA-256", "n,,n=,r=abcdefgh", false},
        {"SCRAM-SHA-256-PLUS", "p=tls-server-end-point,,n=,r=abcdefgh", false},
    };
    for (const auto& c : cases) {
        testkit::MemoryStream stream(io.get_executor(), testkit::ReadScript().chunk(frontend::sasl_initial_response(
                                                            c.mechanism, c.client_first)));
        std::vector<std::byte> buffer(4096);
        auto outcome = testkit::run(io, authenticate_client(stream, buffer, entry, end_point));
        const std::string offer = backend::authentication_sasl({"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"});
        // Stops here on a mismatch, as the substr below relies on the offer being at the front.
        ASSERT_TRUE(stream.written().starts_with(offer)) << c.client_first;
        const std::string after_offer = stream.written().substr(offer.size());
        if (c.refused) {
            // The served cases do not check the outcome, because their script ends after the first
            // message and leaves the login unfinished.
            ASSERT_FALSE(outcome.has_value()) << c.client_first;
            EXPECT_EQ(outcome.error().kind(), Kind::SaslClientFirst) << c.client_first;
            // No server-first-message: the exchange ends at the client's first.
            EXPECT_EQ(after_offer.find(backend::authentication_sasl_continue("r=abcdefgh").substr(0, 9)),
                      std::string::npos)
                << c.client_first;
        } else {
            // Served as far as the script goes: the server-first-message went out.
            EXPECT_FALSE(after_offer.empty()) << c.client_first;
            // R is the type of the authentication messages; an ErrorResponse would begin with E.
            // The nonce that follows must start with the client's own part.
            EXPECT_EQ(after_offer[0], 'R') << c.client_first;
            EXPECT_NE(after_offer.find("r=abcdefgh"), std::string::npos) << c.client_first;
        }
    }
}

}  // namespace
}  // namespace tyrn::handshake
