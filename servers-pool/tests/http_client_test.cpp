// The REST client against stand-in nodes: statuses, refused connections, time limits and TLS.
#include "servers_pool/cluster/http_client.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "errors/error_chain.hpp"
#include "rest_stand_in.hpp"
#include "testkit/certificates.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"

namespace servers_pool::cluster {
namespace {

using namespace std::chrono_literals;
using testing::RestStandIn;
using testing::run_in_runtime;
using testing::StandInBehaviour;

boost::urls::url url_of(const std::string& text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        throw std::runtime_error("not a URL: " + text);
    }
    return boost::urls::url(*parsed);
}

// The status, or the kind and chain of the error.
struct Answer {
    // Exactly one of status and kind is set. Comparing an empty optional with a value is simply
    // false, so a check on the wrong one fails and prints error instead of reading a missing
    // value.
    std::optional<unsigned> status;
    std::optional<HttpRequestErrorKind> kind;
    std::string error;
};

// The URL is taken by value, so the coroutine's frame owns it across the request; the client is
// only referenced and has to outlive the wait.
boost::asio::awaitable<Answer> ask(const HttpClient& client, std::string url) {
    auto status = co_await client.get_status(url_of(url));
    if (status) {
        co_return Answer{*status, std::nullopt, {}};
    }
    co_return Answer{std::nullopt, status.error().kind(), errors::chain_text(status.error())};
}

TEST(HttpClient, AnswersWithTheStatusAndSendsOnlyAGetWithHost) {
    // Only the status counts: no body, or one far larger than the headers, changes nothing.
    std::vector<StandInBehaviour> behaviours{{.status = 200},
                                             {.status = 503},
                                             {.status = 404},
                                             {.status = 200, .body = ""},
                                             {.status = 200, .body = std::string(4 << 20, 'x')}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const HttpClient client = testkit::require(HttpClient::build(5s));
        const Answer primary = co_await ask(client, nodes.url(0, "/patroni/primary"));
        const Answer replica = co_await ask(client, nodes.url(1, "/primary"));
        const Answer missing = co_await ask(client, nodes.url(2, "/primary?x=1"));
        const Answer no_body = co_await ask(client, nodes.url(3, "/primary"));
        const Answer large_body = co_await ask(client, nodes.url(4, "/primary"));
        EXPECT_EQ(primary.status, 200u) << primary.error;
        EXPECT_EQ(replica.status, 503u) << replica.error;
        EXPECT_EQ(missing.status, 404u) << missing.error;
        EXPECT_EQ(no_body.status, 200u) << no_body.error;
        EXPECT_EQ(large_body.status, 200u) << large_body.error;
        const auto asked = nodes.node(0).requests();
        // The ASSERT macros leave with a plain return, which a coroutine does not allow. Hence an
        // expectation followed by an if, which keeps asked[0] from being read when no request
        // arrived.
        EXPECT_EQ(asked.size(), 1u);
        if (!asked.empty()) {
            EXPECT_EQ(asked[0].method, "GET");
            EXPECT_EQ(asked[0].target, "/patroni/primary");
            EXPECT_EQ(asked[0].host, fmt::format("127.0.0.1:{}", nodes.node(0).port));
            // The complete list of header names is compared, so a client that began to add a
            // User-Agent or Accept field would fail here.
            EXPECT_EQ(asked[0].fields, std::vector<std::string>{"Host"});
            EXPECT_EQ(asked[0].body_size, 0u);
        }
        EXPECT_EQ(nodes.node(2).requests().at(0).target, "/primary?x=1");
    });
}

TEST(HttpClient, RefusedConnectionAndOtherSchemesAreRequestErrors) {
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        const HttpClient client = testkit::require(HttpClient::build(5s));
        const std::string refused_url = fmt::format("http://127.0.0.1:{}/primary", testing::closed_port());
        const Answer refused = co_await ask(client, refused_url);
        EXPECT_EQ(refused.kind, HttpRequestErrorKind::Connect);
        // rfind with position 0 matches only at the start, which makes this a prefix test. The
        // cause after the arrow is left open, since its wording comes from the system.
        EXPECT_EQ(refused.error.rfind("Unable to connect to " + refused_url + "\nCaused by:\n  -> ", 0), 0u)
            << refused.error;
        const Answer ftp = co_await ask(client, "ftp://127.0.0.1/primary");
        EXPECT_EQ(ftp.kind, HttpRequestErrorKind::UnsupportedScheme);
        EXPECT_EQ(ftp.error, "URL ftp://127.0.0.1/primary is neither http nor https");
    });
}

TEST(HttpClient, AnswerLaterThanTheTimeLimitIsATimeout) {
    // The delay of 30 s is far above both the limit of 300 ms and the 10 s allowed below, so
    // neither a client that waits for the answer nor one that gives up at once can pass.
    std::vector<StandInBehaviour> behaviours{{.status = 200, .delay = 30s}};
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const HttpClient client = testkit::require(HttpClient::build(300ms));
        const auto started = runtime::Clock::now();
        const std::string url = nodes.url(0, "/primary");
        const Answer late = co_await ask(client, url);
        const auto took = runtime::Clock::now() - started;
        EXPECT_EQ(late.kind, HttpRequestErrorKind::Timeout) << late.error;
        EXPECT_EQ(late.error, "Request to " + url + " timed out after 300ms");
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 10s);  // long before the answer
        // The limit covers the whole request, so a client with room gets the answer.
        nodes.node(0).set_delay(100ms);
        const HttpClient patient = testkit::require(HttpClient::build(2s));
        const Answer answered = co_await ask(patient, url);
        EXPECT_EQ(answered.status, 200u) << answered.error;
    });
}

TEST(HttpClient, HttpsIsVerifiedAgainstTheTrustedRootsAndTheHostName) {
    auto dir = testkit::require(testkit::TempDir::create());
    std::filesystem::create_directories(dir.path() / "ca");
    std::filesystem::create_directories(dir.path() / "other");
    auto ca = testkit::require(testkit::CertificateAuthority::create(dir.path() / "ca"));
    auto other_ca = testkit::require(testkit::CertificateAuthority::create(dir.path() / "other"));
    auto leaf = testkit::require(ca.issue("node"));
    // Issued by the second authority with the same default options as the first leaf, so the
    // unknown issuer is what sets it apart.
    auto stranger = testkit::require(other_ca.issue("stranger"));
    // Trusted, but for another host.
    testkit::CertificateOptions other_host;
    other_host.common_name = "db9.example";
    other_host.dns_names = {"db9.example"};
    // The nodes are reached as 127.0.0.1. With the addresses cleared the certificate covers only
    // db9.example, so its chain verifies and the comparison with the host is left as the one check
    // that can fail.
    other_host.ip_addresses.clear();
    auto elsewhere = testkit::require(ca.issue("elsewhere", other_host));
    // The trusted roots are probed once per process: this test's own.
    ::setenv("SSL_CERT_FILE", ca.cert_pem().c_str(), 1);
    std::vector<StandInBehaviour> behaviours{
        StandInBehaviour{.status = 200, .tls_chain_pem = leaf.chain_pem, .tls_key_pem = leaf.key_pem},
        StandInBehaviour{.status = 200, .tls_chain_pem = stranger.chain_pem, .tls_key_pem = stranger.key_pem},
        StandInBehaviour{.status = 200, .tls_chain_pem = elsewhere.chain_pem, .tls_key_pem = elsewhere.key_pem},
    };
    run_in_runtime([&]() -> boost::asio::awaitable<void> {
        auto nodes = co_await RestStandIn::start(std::move(behaviours));
        const HttpClient client = testkit::require(HttpClient::build(5s));
        const Answer trusted = co_await ask(client, nodes.url(0, "/primary"));
        EXPECT_EQ(trusted.status, 200u) << trusted.error;
        EXPECT_EQ(nodes.node(0).requests().at(0).target, "/primary");
        const Answer untrusted = co_await ask(client, nodes.url(1, "/primary"));
        EXPECT_EQ(untrusted.kind, HttpRequestErrorKind::Tls) << untrusted.error;
        // No request may arrive at all: the certificate is judged during the handshake, before a
        // path or a header is sent. Checking the error alone would miss a client that sends first
        // and complains later.
        EXPECT_EQ(nodes.node(1).request_count(), 0u);
        const Answer misnamed = co_await ask(client, nodes.url(2, "/primary"));
        EXPECT_EQ(misnamed.kind, HttpRequestErrorKind::Tls) << misnamed.error;
        EXPECT_EQ(nodes.node(2).request_count(), 0u);
        // A plain client speaking to a TLS node gets no status either.
        const std::string plain = fmt::format("http://127.0.0.1:{}/primary", nodes.node(0).port);
        const Answer mismatch = co_await ask(client, plain);
        // Only the missing status is checked, not the kind of error, because what a TLS node does
        // with plain text is up to its TLS library.
        EXPECT_FALSE(mismatch.status);
    });
}

}  // namespace
}  // namespace servers_pool::cluster
