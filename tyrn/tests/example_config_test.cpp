/*
 * Loads the built-in example configuration through the same load_config and consistency check that
 * its text has to satisfy, and expects the old-layout check to return an error for it. The parsed
 * values are then compared with the ones written in the example, from the top-level settings
 * through the server's global part to its connections. A change to the example text therefore
 * needs a matching change here.
 */
#include "tyrn/config/example_config.hpp"

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/old_layout.hpp"

namespace tyrn::config {
namespace {

using servers_pool::config::tls::DerIdentity;
using servers_pool::config::tls::TlsProtocol;

TEST(ExampleConfig, LoadsAsTheCurrentLayoutAndIsConsistent) {
    EXPECT_TRUE(EXAMPLE_CONFIG.starts_with("---\n"));
    auto config = load_config(EXAMPLE_CONFIG);
    // Stops the test on failure, since everything below dereferences config.
    ASSERT_TRUE(config) << errors::chain_text(config.error());
    EXPECT_TRUE(check_config_consistency(*config));
    EXPECT_TRUE(config151::old_format_error(EXAMPLE_CONFIG));

    EXPECT_EQ(config->listening_address, ListeningAddress(TcpListen{"0.0.0.0:8080"}));
    EXPECT_EQ(config->servers_retry_back_off.max_wait_at, 30u);
    EXPECT_EQ(config->arena.chunks(), 3150u);
    EXPECT_EQ(config->worker_threads, 16u);
    EXPECT_EQ(config->client_wait_limit, config_reader::Duration::from_secs(90));
    ASSERT_TRUE(config->collector_address);

    const auto& global = config->server.global;
    // std::get throws if the cluster holds another alternative, which fails the test as well.
    EXPECT_EQ(std::get<servers_pool::server::Address>(global.cluster).to_string(), "127.0.0.1:1234");
    EXPECT_EQ(global.lifetime, config_reader::Duration::from_secs(900));
    const auto& tls = global.tls_client;
    EXPECT_EQ(tls.min_protocol_version, TlsProtocol::Tlsv12);
    EXPECT_EQ(tls.max_protocol_version, TlsProtocol::Tlsv12);
    EXPECT_EQ(tls.domain_override, "my-database-host.example");
    ASSERT_TRUE(tls.identity);
    EXPECT_EQ(std::get<DerIdentity>(*tls.identity).path, "/etc/tyrn/cert.p12");
    EXPECT_EQ(tls.root_certificates.size(), 2u);

    // Must hold before the entries are indexed.
    ASSERT_EQ(config->server.connections.size(), 2u);
    const auto& first = config->server.connections[0];
    EXPECT_EQ(first.client_auth->method, servers_pool::config::ClientAuthMethod::ScramSha256);
    ASSERT_TRUE(first.tls_client);
    // The connection leaves this unset although the global TLS settings give a version: loading
    // keeps the two apart and does not copy the global value in.
    EXPECT_FALSE(first.tls_client->min_protocol_version);
    ASSERT_TRUE(first.tls_client->identity);
    EXPECT_EQ(config->server.connections[1].username, "velk");

    ASSERT_TRUE(config->tls);
    EXPECT_EQ(config->tls->max_protocol_version, TlsProtocol::Tlsv12);
}

}  // namespace
}  // namespace tyrn::config
