// Patroni settings: REST URL parsing and resolution, and the verification of a cluster record.
#include <gtest/gtest.h>

#include "config_reader/parse.hpp"
#include "errors/error_chain.hpp"
#include "servers_pool/config/patroni.hpp"
#include "servers_pool/config/rest_url.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/config/verification.hpp"
#include "testkit/require.hpp"

namespace servers_pool::config {
namespace {

using config_reader::Duration;

// A row has three possible endings: the parse is refused and the second field holds the error, the
// URL parses and resolves, or it parses but cannot be resolved. mailto:x is of the last kind: it
// parses to itself, and only the third field holds an error.
struct UrlCase {
    const char* text;
    const char* normalised;  // or the parse error
    const char* primary;     // "primary" resolved against it, or the resolution error
};

class RestUrlTable : public ::testing::TestWithParam<UrlCase> {};

// Both steps are compared as text, so a step that succeeds where an error was expected, or the
// reverse, fails with the two texts side by side.
TEST_P(RestUrlTable, ParsesAndResolvesPrimary) {
    const UrlCase& c = GetParam();
    auto url = RestUrl::parse(c.text);
    // A refused text has nothing to resolve, so the test ends here and the third field of such
    // rows is left empty and never compared.
    if (!url) {
        EXPECT_EQ(url.error().message(), c.normalised) << c.text;
        return;
    }
    EXPECT_EQ(url->text(), c.normalised) << c.text;
    auto joined = url->join(primary_endpoint);
    EXPECT_EQ(joined ? std::string(joined->buffer()) : joined.error().message(), c.primary) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestUrlTable,
    ::testing::Values(
        // Path ending in "/" gets "primary" appended; otherwise its last segment is replaced.
        UrlCase{"http://h:8008", "http://h:8008/", "http://h:8008/primary"},
        UrlCase{"http://h:8008/", "http://h:8008/", "http://h:8008/primary"},
        UrlCase{"http://h:8008/api", "http://h:8008/api", "http://h:8008/primary"},
        UrlCase{"http://h:8008/api/", "http://h:8008/api/", "http://h:8008/api/primary"},
        UrlCase{"http://h:8008/patroni/v1/x", "http://h:8008/patroni/v1/x", "http://h:8008/patroni/v1/primary"},
        // Query and fragment of the base are not kept.
        UrlCase{"http://h:8008/api/?a=1#f", "http://h:8008/api/?a=1#f", "http://h:8008/api/primary"},
        // Normalised: scheme and host in lower case, default port dropped, dot segments removed.
        UrlCase{"HTTP://H1:8008/", "http://h1:8008/", "http://h1:8008/primary"},
        UrlCase{"https://h2:443", "https://h2/", "https://h2/primary"},
        UrlCase{"http://h:80/a/../b/", "http://h/b/", "http://h/b/primary"},
        UrlCase{"http://h:/", "http://h/", "http://h/primary"},
        UrlCase{"http:h:8008", "http://h:8008/", "http://h:8008/primary"},
        UrlCase{"https://[::1]:8443/x/", "https://[::1]:8443/x/", "https://[::1]:8443/x/primary"},
        UrlCase{"http://user@h:8008", "http://user@h:8008/", "http://user@h:8008/primary"},
        // Other schemes keep what they have.
        UrlCase{"foo://h/a", "foo://h/a", "foo://h/primary"}, UrlCase{"foo:/a/b", "foo:/a/b", "foo:/a/primary"},
        // A URL that cannot be a base.
        UrlCase{"mailto:x", "mailto:x", "relative URL with a cannot-be-a-base base"},
        UrlCase{"urn:isbn:0451450523", "urn:isbn:0451450523", "relative URL with a cannot-be-a-base base"},
        // Refused.
        UrlCase{"h/x", "relative URL without a base", ""}, UrlCase{"/patroni", "relative URL without a base", ""},
        UrlCase{"", "relative URL without a base", ""}, UrlCase{"1http://h", "relative URL without a base", ""},
        UrlCase{"http://h:99999", "invalid port number", ""}, UrlCase{"http://h:80x/", "invalid port number", ""},
        UrlCase{"http:///x", "empty host", ""}, UrlCase{"http://", "empty host", ""}));

TEST(RestUrl, ParseErrorsOfTheSyntaxNameTheReason) {
    auto url = RestUrl::parse("http://h h:8008/");
    ASSERT_FALSE(url);
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // inside the parentheses is left open and shown on failure.
    EXPECT_EQ(url.error().message().rfind("invalid URL syntax (", 0), 0u) << url.error().message();
}

// The first pair differs in letter case and in the slash of an empty path, which normalising
// removes. The second pair differs in the slash after /a, which has to count: /a resolves to
// /primary, /a/ to /a/primary.
TEST(RestUrl, EqualWhenTheNormalisedTextsAre) {
    EXPECT_TRUE(testkit::require(RestUrl::parse("HTTP://H1:8008")) ==
                testkit::require(RestUrl::parse("http://h1:8008/")));
    EXPECT_FALSE(testkit::require(RestUrl::parse("http://h1:8008/a")) ==
                 testkit::require(RestUrl::parse("http://h1:8008/a/")));
}

// The URL has to parse here. One that parses but cannot be a base, such as mailto:x, still makes a
// node, so its refusal is left to the verification.
PatroniNode node(const char* unix_path, const char* url) {
    return PatroniNode{server::Address::unix_socket(unix_path), testkit::require(RestUrl::parse(url))};
}

struct VerificationCase {
    const char* name;
    std::string cluster_name;
    std::vector<PatroniNode> nodes;
    const char* chain;  // the whole chain of the refusal, or "ok"
};

class PatroniVerificationTable : public ::testing::TestWithParam<VerificationCase> {};

// The verification reports one failure, so a row with several faults also pins the order of the
// checks.
TEST_P(PatroniVerificationTable, FirstFailureWithItsCauses) {
    const VerificationCase& c = GetParam();
    PatroniCluster cluster;
    cluster.cluster_name = c.cluster_name;
    cluster.nodes = c.nodes;
    auto verified = verify_patroni_cluster(cluster);
    // A cluster that passes against expectation shows up as the expected chain compared with "ok".
    // A refusal in an "ok" row falls through to the comparison below and prints its whole chain.
    if (verified) {
        EXPECT_STREQ("ok", c.chain) << c.name;
        return;
    }
    // The wrapper adds the outermost line, "Patroni cluster is misconfigured"; the verification's
    // own error and its causes follow below it.
    EXPECT_EQ(errors::chain_text(ClusterConfigVerificationError(std::move(verified).error())), c.chain) << c.name;
}

// The first row has an empty name and two equal nodes, so it passes only while the name is looked
// at first. The second shows that /a and /a/ are one address, reported in the later node's
// spelling. The third reports the URL in normalised form with the address of the second node.
// Among the distinct nodes, h1 occurs twice with different ports, which makes two different URLs.
INSTANTIATE_TEST_SUITE_P(
    Table, PatroniVerificationTable,
    ::testing::Values(
        VerificationCase{"the name is checked before the nodes",
                         "",
                         {node("/a", "http://h1:8008"), node("/a", "http://h1:8008")},
                         "Patroni cluster is misconfigured\nCaused by:\n  -> Cluster name is empty"},
        VerificationCase{"same address, other URL",
                         "c",
                         {node("/a", "http://h1:8008"), node("/a/", "http://h2:8008")},
                         "Patroni cluster is misconfigured\nCaused by:\n  -> DBMS address /a/ is specified twice"},
        VerificationCase{"same URL once normalised, other address",
                         "c",
                         {node("/a", "http://h1:8008"), node("/b", "HTTP://H1:8008/")},
                         "Patroni cluster is misconfigured\nCaused by:\n"
                         "  -> The REST API URL http://h1:8008/ is specified twice (second time at node /b)"},
        VerificationCase{"a URL that cannot be a base",
                         "c",
                         {node("/a", "http://h1:8008"), node("/b", "mailto:x")},
                         "Patroni cluster is misconfigured\nCaused by:\n"
                         "  -> Can't append primary endpoint (\"primary\") to url mailto:x\n"
                         "  -> relative URL with a cannot-be-a-base base"},
        VerificationCase{
            "distinct nodes",
            "c",
            {node("/a", "http://h1:8008/patroni/"), node("/b", "https://h2:443"), node("/c", "http://h1:8009")},
            "ok"},
        VerificationCase{"one node", "c", {node("/a", "http://h1:8008")}, "ok"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The first two nodes have the same address, and their URLs differ only by the final slash, so
// they are equal after normalising and three entries become two. The document names neither of the
// timings, so the values checked below are the defaults.
TEST(PatroniSettings, IdenticalNodesCollapseAndTimingsDefault) {
    auto document = testkit::require(
        config_reader::parse_document("patroni:\n  cluster_name: c\n  nodes:\n"
                                      "    - {dbms_address: {Tcp: 'db1:5432'}, rest_url: 'http://db1:8008'}\n"
                                      "    - {dbms_address: {Tcp: 'db1:5432'}, rest_url: 'http://db1:8008/'}\n"
                                      "    - {dbms_address: {Tcp: 'db2:5432'}, rest_url: 'http://db2:8008'}\n"
                                      "connections:\n  - {username: u, backends: {initial: 1, min: 1, max: 2}}\n"));
    const ServerConfig config = testkit::require(read_server_settings(document));
    // std::get throws if the settings were read as another kind of cluster, so this line also
    // checks that the patroni key was chosen.
    const auto& cluster = std::get<PatroniCluster>(config.global.cluster);
    // This has to be an ASSERT, because the next line indexes the second node.
    ASSERT_EQ(cluster.nodes.size(), 2u);
    // The second node left is db2, so the duplicate of db1 was dropped and the order of the others
    // kept.
    EXPECT_EQ(cluster.nodes[1].rest_url.text(), "http://db2:8008/");
    EXPECT_EQ(cluster.single_try_timeout, Duration::from_secs(5));
    EXPECT_EQ(cluster.master_check_interval, Duration::from_millis(1500));
    // The verification refuses an address given twice, so it passes here only because the equal
    // nodes were merged while the settings were read.
    EXPECT_TRUE(verify_server_settings(config));
}

}  // namespace
}  // namespace servers_pool::config
