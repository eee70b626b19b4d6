/*
 * Tests how connection entries become client credentials and how those are looked up and checked.
 * The helpers entry and auth make configuration values with just the fields a test cares about,
 * and build and build_error run build_auth_users for the two expected outcomes. The tests then go
 * through the choice of credential, the refused configurations, the exact matching of names, the
 * MD5 answer check, the databases of each user and the warning about entries that admit anyone.
 */
#include "tyrn/auth_users.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "scram_sha_256/base64.hpp"

namespace {

using namespace tyrn::auth_users;
using servers_pool::config::ClientAuthentication;
using servers_pool::config::ClientAuthMethod;
using servers_pool::config::ServerConnectionCfg;

// Only the user name is required; what is left out stays unset, which is itself a case the tests
// use.
ServerConnectionCfg entry(std::string username, std::optional<std::string> database = std::nullopt,
                          std::optional<std::string> password = std::nullopt,
                          std::optional<ClientAuthentication> client_auth = std::nullopt) {
    ServerConnectionCfg cfg;
    cfg.username = std::move(username);
    cfg.database = std::move(database);
    cfg.password = std::move(password);
    cfg.client_auth = std::move(client_auth);
    return cfg;
}

ClientAuthentication auth(ClientAuthMethod method, std::optional<std::string> password = std::nullopt) {
    return ClientAuthentication{method, std::move(password)};
}

SharedAuthUsers build(const std::vector<ServerConnectionCfg>& entries) {
    auto table = build_auth_users(entries);
    EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().message());
    // After a failed build the caller gets an empty table, so it still has an object to
    // dereference once the failure is recorded.
    return table ? *table : std::make_shared<const AuthUsers>();
}

std::string build_error(const std::vector<ServerConnectionCfg>& entries) {
    auto table = build_auth_users(entries);
    EXPECT_FALSE(table.has_value());
    // The empty string after an unexpected success also fails the caller's comparison with a
    // message.
    return table ? "" : table.error().message();
}

class AuthUsersTest : public ::testing::Test {};

TEST_F(AuthUsersTest, StoredMd5IsHexOfPasswordFollowedByUserName) {
    // The password comes first, so the text hashed is secretalice. The stored form is the bare 32
    // hex digits, without the md5 prefix that clients send.
    EXPECT_EQ(md5_stored_password("alice", "secret"), "4aca82378d222ee1aad6cbd37330b310");
    EXPECT_NE(md5_stored_password("bob", "secret"), md5_stored_password("alice", "secret"));
}

// Covers the choice of credential. Without client_auth, a server password gives MD5 and no
// password gives trust. Explicit trust ignores both passwords. A client_auth password wins over
// the server password, which is used if the former is absent.
TEST_F(AuthUsersTest, CredentialFollowsClientAuthAndPasswords) {
    const auto table = build({
        entry("plain", "db", "server-pw"),
        entry("open", "db"),
        entry("trusting", "db", "server-pw", auth(ClientAuthMethod::Trust, "ignored")),
        entry("md5own", "db", "server-pw", auth(ClientAuthMethod::Md5, "client-pw")),
        entry("md5server", "db", "server-pw", auth(ClientAuthMethod::Md5)),
        entry("scram", "db", "server-pw", auth(ClientAuthMethod::ScramSha256, "client-pw")),
    });
    // A missing entry or another kind of credential gives the text "not md5", so the comparison
    // fails with a readable value instead of a null dereference.
    const auto md5_of = [&](std::string_view user) {
        const UserAuth* found = find_auth_entry(*table, user, "db");
        EXPECT_NE(found, nullptr) << user;
        const auto* md5 = found ? std::get_if<Md5Auth>(found) : nullptr;
        return md5 ? md5->stored : std::string("not md5");
    };
    EXPECT_EQ(md5_of("plain"), md5_stored_password("plain", "server-pw"));
    EXPECT_TRUE(std::holds_alternative<TrustAuth>(*find_auth_entry(*table, "open", "db")));
    EXPECT_TRUE(std::holds_alternative<TrustAuth>(*find_auth_entry(*table, "trusting", "db")));
    EXPECT_EQ(md5_of("md5own"), md5_stored_password("md5own", "client-pw"));
    EXPECT_EQ(md5_of("md5server"), md5_stored_password("md5server", "server-pw"));

    // get_if gives null for a missing entry as well as for another kind of credential, so the
    // assertion below covers both.
    const auto* scram = std::get_if<ScramAuth>(find_auth_entry(*table, "scram", "db"));
    ASSERT_NE(scram, nullptr);
    EXPECT_EQ(scram->secret.iterations, 4096U);
    // The salt is 32 random bytes and the user name, and the secret is that of the client_auth password.
    const auto salt = scram_sha_256::decode_base64(*scram->secret.salt);
    ASSERT_TRUE(salt.has_value());
    // The 5 is the length of the user name "scram", which makes 37 bytes in all.
    ASSERT_EQ(salt->size(), 32U + 5U);
    EXPECT_EQ(std::string(salt->begin() + 32, salt->end()), "scram");
    EXPECT_EQ(
        scram->secret.stored_key,
        scram_sha_256::sha256(scram_sha_256::client_key(scram_sha_256::salted_password("client-pw", *salt, 4096))));
}

// Numbers in the message count from 1 and include valid entries. Here a has a password and b falls
// back to trust, so c is reported as #3.
TEST_F(AuthUsersTest, MissingPasswordForMd5OrScramNamesTheEntryAndMethod) {
    EXPECT_EQ(build_error({entry("a", "db", "pw"), entry("b", "db"),
                           entry("c", "db", std::nullopt, auth(ClientAuthMethod::ScramSha256))}),
              "Connection #3. Authentication method (scram-sha-256) requires a password, but no password has been "
              "provided");
    EXPECT_EQ(build_error({entry("a", "db", std::nullopt, auth(ClientAuthMethod::Md5))}),
              "Connection #1. Authentication method (md5) requires a password, but no password has been provided");
}

TEST_F(AuthUsersTest, PairsAreUniqueAfterTheDatabaseDefault) {
    // An absent database takes the user name, so both entries become the pair (u, u).
    EXPECT_EQ(build_error({entry("u"), entry("u")}), "Duplicated username (u) and database (u) pair encountered");
    // An explicit database equal to the user name clashes with the default just the same.
    EXPECT_EQ(build_error({entry("u", "u"), entry("u")}), "Duplicated username (u) and database (u) pair encountered");
    // The duplicates need not be neighbours, and a different password does not make the pair
    // different.
    EXPECT_EQ(build_error({entry("u", "db"), entry("v", "db"), entry("u", "db", "pw")}),
              "Duplicated username (u) and database (db) pair encountered");
}

// One user can have a different credential for each database. Names are compared with regard to
// case, and w is found under its default database w.
TEST_F(AuthUsersTest, LookupsAreExactPerPair) {
    const auto table = build({entry("u", "one", "pw1"), entry("u", "two", "pw2"), entry("w")});
    EXPECT_EQ(std::get<Md5Auth>(*find_auth_entry(*table, "u", "one")).stored, md5_stored_password("u", "pw1"));
    EXPECT_EQ(std::get<Md5Auth>(*find_auth_entry(*table, "u", "two")).stored, md5_stored_password("u", "pw2"));
    EXPECT_NE(find_auth_entry(*table, "w", "w"), nullptr);
    EXPECT_EQ(find_auth_entry(*table, "U", "one"), nullptr);
    EXPECT_EQ(find_auth_entry(*table, "u", "ONE"), nullptr);
    EXPECT_EQ(find_auth_entry(*table, "u", "three"), nullptr);
    EXPECT_EQ(find_auth_entry(*table, "nobody", "one"), nullptr);
}

// The second insert reports false and leaves the table as it was. Otherwise a later entry could
// turn a password user into a trusted one.
TEST_F(AuthUsersTest, InsertKeepsTheFirstCredential) {
    FlatAuthUsers table;
    EXPECT_TRUE(insert_auth_user(table, "u", "db", Md5Auth{"first"}));
    EXPECT_FALSE(insert_auth_user(table, "u", "db", TrustAuth{}));
    EXPECT_EQ(std::get<Md5Auth>(table.at({"u", "db"})).stored, "first");
}

// The MD5 form depends only on the password and user name, so two builds agree. SCRAM draws a
// fresh salt in each build, and the stored key changes with it.
TEST_F(AuthUsersTest, RebuildKeepsMd5AndRenewsScramSalts) {
    const std::vector<ServerConnectionCfg> entries{entry("m", "db", "pw"),
                                                   entry("s", "db", "pw", auth(ClientAuthMethod::ScramSha256))};
    const auto first = build(entries);
    const auto second = build(entries);
    EXPECT_EQ(std::get<Md5Auth>(*find_auth_entry(*first, "m", "db")).stored,
              std::get<Md5Auth>(*find_auth_entry(*second, "m", "db")).stored);
    // These references point into the two tables, which first and second keep alive.
    const auto& a = std::get<ScramAuth>(*find_auth_entry(*first, "s", "db")).secret;
    const auto& b = std::get<ScramAuth>(*find_auth_entry(*second, "s", "db")).secret;
    EXPECT_NE(*a.salt, *b.salt);
    EXPECT_NE(a.stored_key, b.stored_key);
}

TEST_F(AuthUsersTest, Md5AnswerMustMatchExactly) {
    const std::string stored = md5_stored_password("alice", "secret");
    const std::array<std::uint8_t, 4> salt{1, 2, 3, 4};
    // The answer to the salt 1, 2, 3, 4 for this stored hash, again without the md5 prefix.
    const std::string expected = "98a0412b9c31436fc53776e863350083";
    EXPECT_TRUE(md5_salted_response(stored, salt, expected));

    std::string last_differs = expected;
    // The expected text ends in 3, so this differs in the last digit alone and shows that the
    // comparison runs to the end.
    last_differs.back() = '4';
    // In order: one digit short, the last digit wrong, one digit too many, empty, and a digest of
    // the right length made from another password.
    const std::vector<std::string> wrong{expected.substr(0, 31), last_differs, expected + "0", "",
                                         md5_stored_password("alice", "other")};
    for (const std::string& answer : wrong) {
        EXPECT_FALSE(md5_salted_response(stored, salt, answer)) << answer;
    }
    // The same answer under a salt that differs in its last byte must fail, or an answer could be
    // used again for a later salt.
    EXPECT_FALSE(md5_salted_response(stored, {1, 2, 3, 5}, expected));
}

// Entries are merged per user: u gets one from the first entry and its own name from the second.
// The repeated pair at the end adds nothing, and it is no error here, unlike in build_auth_users.
TEST_F(AuthUsersTest, UserDatabasesMergeEntriesOfOneUser) {
    const std::vector<ServerConnectionCfg> entries{entry("u", "one"), entry("u"), entry("v", "one"), entry("u", "one")};
    const auto map = collect_user_databases(entries);
    EXPECT_EQ(*map, (UserDatabases{{"u", {"one", "u"}}, {"v", {"one"}}}));
    EXPECT_TRUE(has_user_database(*map, "u", "one"));
    EXPECT_TRUE(has_user_database(*map, "u", "u"));
    EXPECT_TRUE(has_user_database(*map, "v", "one"));
    // v named a database explicitly, so the default database v is not added for it.
    EXPECT_FALSE(has_user_database(*map, "v", "v"));
    EXPECT_FALSE(has_user_database(*map, "u", "One"));
    EXPECT_FALSE(has_user_database(*map, "U", "one"));
    EXPECT_FALSE(has_user_database(*map, "w", "one"));
}

// Two of the four entries have neither a password nor client_auth. An explicit Trust is a stated
// choice and brings no warning.
TEST_F(AuthUsersTest, EntriesWithoutAnyCredentialAreTrustedButWarnedAbout) {
    logging::LogCapture capture(logging::Level::Warn);
    const auto& sink = capture.sink();
    const std::vector<ServerConnectionCfg> entries{
        entry("with\"quote"),
        entry("pw", "db", "secret"),
        entry("explicit", "db", std::nullopt, auth(ClientAuthMethod::Trust)),
        entry("open", "sales"),
    };
    // Positions count from 1 over the whole list, so the last entry is 4 although it is the second
    // one found.
    EXPECT_EQ(unauthenticated_entries(entries),
              (std::vector<UnauthenticatedEntry>{{1, "with\"quote", std::nullopt}, {4, "open", "sales"}}));

    const auto table = build(entries);
    EXPECT_TRUE(std::holds_alternative<TrustAuth>(*find_auth_entry(*table, "open", "sales")));
    // The capture has been open since the start, so the exact list shows that each entry is warned
    // about once although both functions ran. A quote inside a name is escaped.
    EXPECT_EQ(sink->lines(),
              (std::vector<std::string>{
                  "[WARN] [tyrn::auth_users] Connection #1 (user \"with\\\"quote\", db None) has no password and no "
                  "client_auth: clients are admitted without authentication\n",
                  "[WARN] [tyrn::auth_users] Connection #4 (user \"open\", db Some(\"sales\")) has no password and no "
                  "client_auth: clients are admitted without authentication\n"}));
}

}  // namespace
