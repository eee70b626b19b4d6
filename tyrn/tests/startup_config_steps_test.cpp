// Tests of the configuration steps that start-up and the reload share.
#include "tyrn/startup/config_steps.hpp"

#include <gtest/gtest.h>

#include <string>

#include "errors/error_chain.hpp"

namespace tyrn::startup {
namespace {

// The text breaks off right after `connections:`, so a test completes the document by appending
// list entries indented by four spaces.
const std::string header_text =
    "listening_address: '127.0.0.1:6432'\n"
    "server:\n  address: {Tcp: 'db:5432'}\n  connections:\n";

TEST(VerifyConnections, NamesTheFirstFailingEntry) {
    // Whatever loading prints to stderr is captured and dropped.
    testing::internal::CaptureStderr();
    auto config = config::load_config(header_text +
                                      "    - {username: u, password: p, backends: {initial: 1, min: 1, max: 2}}\n" +
                                      "    - {username: bob, database: b, backends: {initial: 0, min: 3, max: 2}}\n" +
                                      "    - {username: eve, backends: {initial: 5, min: 1, max: 2}}\n");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(config) << errors::chain_text(config.error());
    // Two entries break a rule: bob has min 3 over max 2, eve has initial 5 over max 2. Only bob
    // is reported, numbered from 1, so the check stops at the first failure.
    auto checked = verify_connections(*config);
    ASSERT_FALSE(checked);
    EXPECT_EQ(errors::chain_text(checked.error()),
              "Connection #2 configuration (user bob, db Some(\"b\")) is invalid\nCaused by:\n"
              "  -> The maximum amount of backends (2) is lesser than the minimum (3)");
    // Keeps only u, whose 1, 1 and 2 are in order.
    config->server.connections.resize(1);
    EXPECT_TRUE(verify_connections(*config));
}

}  // namespace
}  // namespace tyrn::startup
