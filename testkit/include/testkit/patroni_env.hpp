#pragma once
// Coordinates of the scratch Patroni cluster that scripts/test starts
// (through testkit/scripts/patroni-start) for the integration tests, and
// the few things tests do to it: ask a node's REST API, switch over, kill a
// node's PostgreSQL, wait until the cluster is whole again.
//
// The cluster is shared by every test that uses it, which CTest runs one at
// a time (the RESOURCE_LOCK "patroni"); a test that changes the cluster
// leaves it with one primary and every other node streaming from it
// (`wait_until_whole`).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/error.hpp"
#include "testkit/command.hpp"

namespace testkit {

struct PatroniNodeEnv {
    std::uint16_t rest_port = 0;  // TYRN_TEST_PATRONI_REST_PORT_<n>
    std::uint16_t pg_port = 0;    // TYRN_TEST_PATRONI_PG_PORT_<n>
    std::string config;           // TYRN_TEST_PATRONI_CONFIG_<n>, the node's Patroni settings

    // http://127.0.0.1:<rest_port>
    std::string rest_url() const;
};

struct PatroniEnv {
    std::string dir;                    // TYRN_TEST_PATRONI_DIR
    std::string host;                   // TYRN_TEST_PATRONI_HOST, 127.0.0.1
    std::string database;               // TYRN_TEST_PATRONI_DATABASE
    std::string user;                   // TYRN_TEST_PATRONI_USER, trust over TCP
    std::string bin_dir;                // TYRN_TEST_PATRONI_BIN, psql and friends
    std::vector<PatroniNodeEnv> nodes;  // TYRN_TEST_PATRONI_NODES of them

    // The status of GET <node's REST API>/<endpoint>, or nothing when the
    // node does not answer within two seconds.
    std::optional<unsigned> rest_status(std::size_t node, const std::string& endpoint) const;
    // The node whose REST API answers 200 on /primary, when exactly one does.
    std::optional<std::size_t> primary() const;
    // `patronictl switchover --force`, then waits until another node is the
    // primary (at most `limit`); the new primary's index.
    errors::Result<std::size_t, CommandError> switch_over(std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // SIGKILL to the postmaster of `node` (found through its postmaster.pid).
    errors::Result<void, CommandError> kill_postgres(std::size_t node) const;
    // Waits until one node is the primary and every other is a running
    // replica; false after `limit`.
    bool wait_until_whole(std::chrono::seconds limit = std::chrono::seconds(60)) const;
    // psql -Atc <sql> on the node's PostgreSQL as `user`.
    errors::Result<std::string, CommandError> query(std::size_t node, const std::string& sql) const;
};

// The coordinates, or nothing when any of them is missing or malformed.
std::optional<PatroniEnv> patroni_env();
// Why patroni_env() gives nothing; empty when the coordinates are complete.
std::string patroni_env_problem();
// TYRN_TEST_REQUIRE_PATRONI=1: a missing cluster is a failure, not a reason to skip.
bool patroni_required();

}  // namespace testkit

// Fills `env` (a testkit::PatroniEnv) from the environment; when the
// coordinates are absent, skips the test, or fails it when
// TYRN_TEST_REQUIRE_PATRONI=1. Use in a TEST body or in SetUp().
#define TYRN_REQUIRE_PATRONI(env)                                                                    \
    do {                                                                                             \
        if (auto tyrn_found_env_ = ::testkit::patroni_env()) {                                       \
            (env) = std::move(*tyrn_found_env_);                                                     \
        } else if (::testkit::patroni_required()) {                                                  \
            FAIL() << "A Patroni cluster is required (TYRN_TEST_REQUIRE_PATRONI=1) but "             \
                   << ::testkit::patroni_env_problem();                                              \
        } else {                                                                                     \
            GTEST_SKIP() << "no Patroni cluster for this test: " << ::testkit::patroni_env_problem() \
                         << " (scripts/test starts one)";                                            \
        }                                                                                            \
    } while (false)
