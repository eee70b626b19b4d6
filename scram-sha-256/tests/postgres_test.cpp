// Our SCRAM client against a real PostgreSQL, and our stored secret against
// the verifier PostgreSQL keeps for the same password.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "pg_login.hpp"
#include "scram_sha_256/base64.hpp"
#include "scram_sha_256/keys.hpp"

namespace {

using namespace scram_sha_256;

// Logs in to a live PostgreSQL over plain TCP and over TLS, then recomputes from the known
// password the verifier that the server stores for the role. The fixture reads the coordinates
// into `pg` before each test, and a test body runs only when they were found. The login tests
// judge what scram_login reports; the last test does no SCRAM login and compares keys as base64
// text.
class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = scram_test::pg_coordinates_from_env();
        if (!found) {
            // Exactly "1" turns missing coordinates into a failure; unset or another value skips.
            // Either way SetUp returns early and GoogleTest leaves out the test body.
            const char* required = std::getenv("TYRN_TEST_REQUIRE_PG");
            if (required != nullptr && std::string_view(required) == "1") {
                FAIL() << "TYRN_TEST_PG_* variables are not set";
            }
            GTEST_SKIP() << "no PostgreSQL test server configured";
        }
        pg = *found;
    }

    scram_test::PgCoordinates pg;
};

TEST_F(Postgres, ScramSha256LoginOverPlainTcp) {
    const auto outcome = scram_test::scram_login(pg, false, Mechanism::ScramSha256);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.offered_mechanisms, std::vector<std::string>{"SCRAM-SHA-256"});
    EXPECT_TRUE(outcome.server_verified);
    EXPECT_TRUE(outcome.authenticated);
}

TEST_F(Postgres, ScramSha256PlusLoginOverTls) {
    const auto outcome = scram_test::scram_login(pg, true, Mechanism::ScramSha256Plus);
    EXPECT_EQ(outcome.error, "");
    // Compared in order, so PLUS must come first. The outer parentheses keep the comma in the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(outcome.offered_mechanisms, (std::vector<std::string>{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}));
    EXPECT_TRUE(outcome.server_verified);
    EXPECT_TRUE(outcome.authenticated);
}

TEST_F(Postgres, ServerRefusesAClientThatCouldBindButDidNot) {
    // Over TLS our client says "y" for SCRAM-SHA-256; the server offered
    // PLUS, so it must take this for a stripped offer, as our server does.
    const auto outcome = scram_test::scram_login(pg, true, Mechanism::ScramSha256);
    EXPECT_FALSE(outcome.authenticated);
    EXPECT_NE(outcome.error.find("channel binding"), std::string::npos) << outcome.error;
}

TEST_F(Postgres, StoredSecretMatchesTheServersVerifier) {
    // "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>"
    const auto verifier = scram_test::pg_stored_verifier(pg, pg.user);
    ASSERT_TRUE(verifier);
    const std::string_view text = *verifier;
    ASSERT_TRUE(text.starts_with("SCRAM-SHA-256$")) << text;
    // A search started at npos finds nothing, so a missing separator carries through to
    // `key_colon` and one check covers all three. Base64 contains neither separator.
    const std::size_t colon = text.find(':');
    const std::size_t dollar = text.find('$', colon);
    const std::size_t key_colon = text.find(':', dollar);
    ASSERT_NE(key_colon, std::string_view::npos) << text;
    // The prefix has 14 characters: in "SCRAM-SHA-256$4096:" the colon is at 18, which leaves 4
    // digits.
    const auto iterations = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(14, colon - 14))));
    const auto salt = decode_base64(text.substr(colon + 1, dollar - colon - 1));
    ASSERT_TRUE(salt) << text;

    // Takes the server's own salt and count, because others would give different keys for the same
    // password.
    const ScramSecret secret = stored_secret(pg.password, *salt, iterations);
    EXPECT_EQ(*secret.salt, text.substr(colon + 1, dollar - colon - 1));
    const ScramServerState keys = scram_server_keys(secret, nullptr);
    EXPECT_EQ(encode_base64(keys.stored_key), text.substr(dollar + 1, key_colon - dollar - 1));
    EXPECT_EQ(encode_base64(keys.server_key), text.substr(key_colon + 1));
}

}  // namespace
