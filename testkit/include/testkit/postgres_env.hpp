#pragma once
// Coordinates of the scratch PostgreSQL that scripts/test starts (through
// testkit/scripts/pg-start) for the integration tests.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace testkit {

struct PostgresEnv {
    std::string host;           // TYRN_TEST_PG_HOST, 127.0.0.1
    std::uint16_t port = 0;     // TYRN_TEST_PG_PORT, TCP and Unix socket
    std::string socket_dir;     // TYRN_TEST_PG_SOCKET_DIR
    std::string database;       // TYRN_TEST_PG_DATABASE
    std::string password;       // TYRN_TEST_PG_PASSWORD, shared by the password users
    std::string user_trust;     // TYRN_TEST_PG_USER_TRUST, method trust
    std::string user_password;  // TYRN_TEST_PG_USER_PASSWORD, method password (cleartext)
    std::string user_md5;       // TYRN_TEST_PG_USER_MD5, method md5
    std::string user_scram;     // TYRN_TEST_PG_USER_SCRAM, method scram-sha-256
    std::string superuser;      // TYRN_TEST_PG_SUPERUSER, trust on the Unix socket only
    std::string ca_path;        // TYRN_TEST_PG_CA, CA that signed the server certificate
    std::string cert_dir;       // TYRN_TEST_PG_CERT_DIR
    std::string bin_dir;        // TYRN_TEST_PG_BIN, the server's programs (psql, ...)

    // <socket_dir>/.s.PGSQL.<port>
    std::string socket_path() const;
};

// The coordinates, or nothing when any of them is missing or malformed.
std::optional<PostgresEnv> postgres_env();

// Why postgres_env() gives nothing, e.g. "TYRN_TEST_PG_PORT is not set";
// empty when the coordinates are complete.
std::string postgres_env_problem();

// TYRN_TEST_REQUIRE_PG=1: a missing server is a failure, not a reason to skip.
bool postgres_required();

}  // namespace testkit

// Fills `env` (a testkit::PostgresEnv) from the environment; when the
// coordinates are absent, skips the test, or fails it when
// TYRN_TEST_REQUIRE_PG=1. Use in a TEST body or in SetUp().
#define TYRN_REQUIRE_POSTGRES(env)                                                                                 \
    do {                                                                                                           \
        if (auto tyrn_found_env_ = ::testkit::postgres_env()) {                                                    \
            (env) = std::move(*tyrn_found_env_);                                                                   \
        } else if (::testkit::postgres_required()) {                                                               \
            FAIL() << "PostgreSQL is required (TYRN_TEST_REQUIRE_PG=1) but " << ::testkit::postgres_env_problem(); \
        } else {                                                                                                   \
            GTEST_SKIP() << "no PostgreSQL for this test: " << ::testkit::postgres_env_problem()                   \
                         << " (scripts/test starts one)";                                                          \
        }                                                                                                          \
    } while (false)
