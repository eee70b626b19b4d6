// The pool against the scratch PostgreSQL: logging in, keeping backends,
// resets, cancels, heart beats, reloads.
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "pool_harness.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"

namespace servers_pool::testing {
namespace {

using namespace std::chrono_literals;
using pool::BackendRequestKind;

class PoolPostgres : public ::testing::Test {
protected:
    void SetUp() override { TYRN_REQUIRE_POSTGRES(env_); }

    config::ServerConfig server(std::vector<config::ServerConnectionCfg> entries) {
        return pg_server(env_, std::move(entries));
    }

    // How many connections `user` has open at the server, seen from `backend`.
    std::uint64_t connections_of(PoolHarness& pool, pool::PooledBackend& backend, const std::string& user) {
        auto counted = pool.exec(backend, "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user + "'");
        return counted.value ? std::stoull(*counted.value) : 0;
    }

    logging::LogCapture log_{logging::Level::Debug};
    testkit::PostgresEnv env_;
};

TEST_F(PoolPostgres, LogsInWithEveryMethod) {
    struct Case {
        std::string user;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {env_.user_trust, std::nullopt},
        {env_.user_password, env_.password},
        {env_.user_md5, env_.password},
        {env_.user_scram, env_.password},
    };
    for (const auto& c : cases) {
        PoolHarness pool(server({entry(c.user, c.password)}));
        auto backend = pool.request(c.user, env_.database);
        ASSERT_TRUE(backend.has_value()) << c.user << ": " << errors::chain_text(backend.error());
        auto outcome = pool.exec(*backend, "SELECT current_user");
        EXPECT_EQ(outcome.value, c.user);
        EXPECT_EQ(outcome.readiness, 'I');
        EXPECT_EQ(backend->role(), pool::BackendRole::Master);
    }
    EXPECT_EQ(log_.count_containing("Unable to establish connection"), 0u);
}

}  // namespace
}  // namespace servers_pool::testing
