/*
 * Checks the server settings in two stages, and the back-off settings beside them. Texts are first
 * parsed into a document and read into a ServerConfig, where wrong types, missing keys and bad
 * single values are refused with an exact message. Settings that were read are then verified for
 * values that contradict each other, and the whole error chain is compared. Small text pieces for
 * the cluster and the connections are joined into full documents, so a test spells out just the
 * part it is about.
 */
#include "servers_pool/config/server_config.hpp"

#include <gtest/gtest.h>

#include "config_reader/parse.hpp"
#include "errors/error_chain.hpp"
#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/config/verification.hpp"

namespace servers_pool::config {
namespace {

using config_reader::Duration;

// A list item with its indentation and final newline, so it can follow a "connections:" line
// directly.
constexpr const char* an_entry = "  - username: u\n    backends: {initial: 1, min: 1, max: 2}\n";
const std::string connections = std::string("connections:\n") + an_entry;

// Errors of the parser and of the settings reader come back through the same result, so a test
// need not know which of the two refused the text.
config_reader::ReadResult<ServerConfig> read_text(const std::string& text) {
    auto document = config_reader::parse_document(text);
    if (!document) {
        return std::unexpected(document.error());
    }
    return read_server_settings(*document);
}

ServerConfig read_ok(const std::string& text) {
    auto config = read_text(text);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(config) << text << "\n-> " << config.error().message();
    // After a failure the test goes on with default settings, and its later expectations then fail
    // as well.
    return config.value_or(ServerConfig{});
}

TEST(ServerSettings, Defaults) {
    // Gives just the required parts, a cluster and one connection, so the values below are what
    // the reader fills in for absent keys.
    const ServerConfig config = read_ok("address: {Tcp: 'db:5432'}\n" + connections);
    const GlobalServerSettings& g = config.global;
    EXPECT_EQ(std::get<server::Address>(g.cluster), server::Address::tcp("db", 5432));
    EXPECT_EQ(g.rate_limiting.interval, Duration::from_secs(1));
    EXPECT_EQ(g.rate_limiting.allowance, 10u);
    EXPECT_EQ(g.inactive_timeout, Duration::from_secs(60));
    EXPECT_EQ(g.check_interval, Duration::from_secs(60));
    EXPECT_EQ(g.lifetime, Duration::from_secs(600));
    EXPECT_EQ(g.heart_beat_interval, Duration::from_secs(1));
    EXPECT_EQ(g.host_resolution_timeout, Duration::from_secs(5));
    EXPECT_EQ(g.tls_client, tls::TlsClientConfig{});
    // An ASSERT, since the next line indexes the first element.
    ASSERT_EQ(config.connections.size(), 1u);
    const ServerConnectionCfg& c = config.connections[0];
    EXPECT_EQ(c.username, "u");
    // No database is given, so the user name "u" serves as its name.
    EXPECT_EQ(c.effective_database(), "u");
    EXPECT_EQ(c.backends, (BackendsAmount{1, 1, 2}));
    EXPECT_TRUE(c.options.empty());
    EXPECT_FALSE(c.client_auth);
    EXPECT_FALSE(c.tls_client);
}

TEST(ServerSettings, FirstClusterChoiceWinsAndKeysAreRead) {
    // Both `patroni` and `address` are present, and `patroni`, which is written first, is the
    // cluster that is kept. The `stand_by` key is passed over without an error.
    const ServerConfig config = read_ok(std::string("interval: 2 sec\nallowance: 3\nstand_by: [whatever]\n"
                                                    "patroni:\n  cluster_name: c\n  nodes:\n"
                                                    "    - {dbms_address: {Unix: /run/s}, rest_url: 'http://n1:8008'}\n"
                                                    "    - {dbms_address: {Unix: /run/s}, rest_url: 'http://n1:8008'}\n"
                                                    "address: {Tcp: 'db:5432'}\nlifetime: 1 min\n") +
                                        connections);
    const auto& patroni = std::get<PatroniCluster>(config.global.cluster);
    EXPECT_EQ(patroni.cluster_name, "c");
    // The text lists the same node twice, and the repeated one is dropped.
    ASSERT_EQ(patroni.nodes.size(), 1u);
    // The URL is normalised while it is read: the text has no trailing slash, the result has one.
    EXPECT_EQ(patroni.nodes[0].rest_url.text(), "http://n1:8008/");
    // This and the next value are not in the text; they are the defaults of a Patroni cluster.
    EXPECT_EQ(patroni.single_try_timeout, Duration::from_secs(5));
    EXPECT_EQ(patroni.master_check_interval, Duration::from_millis(1500));
    EXPECT_EQ(config.global.rate_limiting.interval, Duration::from_secs(2));
    EXPECT_EQ(config.global.rate_limiting.allowance, 3u);
    EXPECT_EQ(config.global.lifetime, Duration::from_secs(60));
}

TEST(ServerSettings, ConnectionEntryFields) {
    // Two entries, so that what the first one sets can be seen not to leak into the second. The
    // methods are written in mixed and upper case on purpose, as their case is ignored.
    const ServerConfig config = read_ok(
        "address: {Unix: /run/s}\nconnections:\n"
        "  - username: u\n    password: p\n    database: d\n    backends: {initial: 0, min: 1, max: 1}\n"
        "    options: {search_path: '1'}\n    client_auth: {method: Scram-Sha-256, password: cp}\n"
        "    tls_client: {only_tls: true}\n"
        "  - username: v\n    backends: {initial: 0, min: 0, max: 1}\n    client_auth: {method: MD5}\n");
    const ServerConnectionCfg& first = config.connections.at(0);
    EXPECT_EQ(first.effective_database(), "d");
    EXPECT_EQ(first.options.at("search_path"), "1");
    EXPECT_EQ(first.client_auth->method, ClientAuthMethod::ScramSha256);
    EXPECT_EQ(first.client_auth->password, "cp");
    ASSERT_TRUE(first.tls_client);
    EXPECT_TRUE(first.tls_client->only_tls);
    EXPECT_FALSE(config.connections.at(1).tls_client);
    EXPECT_EQ(config.connections.at(1).client_auth->method, ClientAuthMethod::Md5);
}

TEST(ServerSettings, Vintrel) {
    // The integer key 5 is skipped like an unknown name, while the table of refusals below shows
    // that a boolean key is an error.
    const ServerConfig config = read_ok(std::string("vintrel:\n  ip: '::1'\n  5: ignored\n  hello_retry_interval: 9s\n"
                                                    "  readonly_statements_poll_period: 20s\n  udp: {}\n") +
                                        connections);
    const auto& vintrel = std::get<VintrelConfig>(config.global.cluster);
    EXPECT_EQ(vintrel.node.ip.to_string(), "::1");
    // The text says 9s at the top level of `vintrel`, and yet the node keeps 1 second: the key has
    // no effect in that place.
    EXPECT_EQ(vintrel.node.hello_retry_interval, Duration::from_secs(1));
    EXPECT_EQ(vintrel.readonly_statements_poll_period, Duration::from_secs(20));
    // An empty `udp` map gives the same settings as the defaults, and so does the absent
    // `healthcheck`.
    EXPECT_EQ(vintrel.node.udp, kolda::udp::config::Config{});
    EXPECT_EQ(vintrel.healthcheck, kolda::healthcheck::HealthCheckCfg{});
}

struct Refusal {
    std::string text;
    std::string message;
    // GoogleTest finds this by argument-dependent lookup and prints the message as the parameter,
    // where it would otherwise dump the struct.
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.message; }
};

class ServerSettingsRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(ServerSettingsRefused, WithTheReaderError) {
    auto config = read_text(GetParam().text);
    // Stops here when the text was accepted, because error() may only be called on a failed
    // result.
    ASSERT_FALSE(config) << GetParam().text;
    // text() is the message without the position, so the table does not depend on lines and
    // columns; message() adds the position for whoever reads the failure.
    EXPECT_EQ(config.error().text(), GetParam().message) << config.error().message();
}

// The cluster part for rows that are about something else. A text with `connections` alone is
// refused for having no cluster.
const std::string address = "address: {Tcp: 'db:5432'}\n";

// Where a row holds two faults, the expected message fixes which is found first. With `allowance:
// x` and `lifetime: 5` the lifetime is reported, though it is written second; a missing
// `connections` is reported before a bad lifetime; a bad cluster comes before a bad allowance; and
// in `vintrel` the poll period comes before the address. A null entry or a null `backends` counts
// as an empty map, so its first required key is reported missing. Reordering the reader's checks
// therefore changes these messages.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerSettingsRefused,
    ::testing::Values(
        Refusal{"[1]", "invalid type: sequence, expected struct ServerConfig"},
        Refusal{"", "missing field `connections`"}, Refusal{"lifetime: 5\n" + address, "missing field `connections`"},
        Refusal{address + "connections: []\n", "The list of connections is empty, at least one element is needed"},
        Refusal{connections, "no variant of enum ClusterConfig found in flattened data"},
        Refusal{"allowance: x\nlifetime: 5\n" + address + connections,
                "invalid type: integer `5`, expected a duration"},
        Refusal{"allowance: x\npatroni: []\n" + connections,
                "invalid length 0, expected struct PatroniCluster with 4 elements"},
        Refusal{"allowance: -1\n" + address + connections, "invalid value: integer `-1`, expected u64"},
        // Zero rate limit and heart beat are refused, naming the key.
        Refusal{"interval: 0s\n" + address + connections,
                "invalid value: string \"0s\", expected a non-zero `interval`"},
        Refusal{"allowance: 0\n" + address + connections,
                "invalid value: integer `0`, expected a non-zero `allowance`"},
        Refusal{"heart_beat_interval: 0 sec\n" + address + connections,
                "invalid value: string \"0 sec\", expected a non-zero `heart_beat_interval`"},
        // Address forms.
        Refusal{"address: 'db:5432'\n" + connections, "unknown variant `db:5432`, expected `Tcp` or `Unix`"},
        Refusal{"address: Tcp\n" + connections, "invalid type: unit variant, expected newtype variant"},
        Refusal{"address: !Tcp 'db:5432'\n" + connections, "invalid type: enum, expected enum Address"},
        Refusal{"patroni: {cluster_name: c, nodes: [{dbms_address: !Unix /s, rest_url: 'http://h'}]}\n" + connections,
                "invalid type: enum, expected enum Address"},
        Refusal{"address: {tCP: 'db:1'}\n" + connections, "unknown variant `tCP`, expected `Tcp` or `Unix`"},
        Refusal{"address: {Tcp: db}\n" + connections, "Looks like a host address, but semicolon and port are missing"},
        Refusal{"address: {Tcp: 'db:99999'}\n" + connections, "Invalid port number"},
        Refusal{"address: {Tcp: 'db:1', Unix: /s}\n" + connections,
                "invalid length 2, expected map containing 1 entry"},
        // Connection entries: missing keys in order, texts, bounds, methods.
        Refusal{address + "connections: [~]\n", "missing field `username`"},
        Refusal{address + "connections: [{username: u}]\n", "missing field `backends`"},
        Refusal{address + "connections: [{username: u, backends: ~}]\n", "missing field `initial`"},
        Refusal{address + "connections: [{username: u, backends: {initial: 1}}]\n", "missing field `min`"},
        Refusal{address + "connections: [{username: u, backends: {initial: 1, min: 1}}]\n", "missing field `max`"},
        Refusal{address + "connections: [{username: u, backends: {initial: 1, min: 1, max: 0}}]\n",
                "invalid value: integer `0`, expected a nonzero u64"},
        Refusal{address + "connections: [{username: u, backends: {initial: -1, min: 1, max: 1}}]\n",
                "invalid value: integer `-1`, expected u64"},
        Refusal{address + "connections: [{username: u, backends: 5}]\n",
                "invalid type: integer `5`, expected struct BackendsAmount"},
        Refusal{address + "connections: [7]\n", "invalid type: integer `7`, expected struct ServerConnectionCfg"},
        Refusal{address + "connections: [{username: 12345, backends: {initial: 1, min: 1, max: 1}}]\n",
                "invalid type: integer `12345`, expected a string"},
        Refusal{address + "connections: [{username: \"a\\0b\", backends: {initial: 1, min: 1, max: 1}}]\n",
                "nul byte found in provided data at position: 1"},
        Refusal{address + "connections: [{username: u, options: {a: 1}, backends: {initial: 1, min: 1, max: 1}}]\n",
                "invalid type: integer `1`, expected a string"},
        Refusal{address + "connections: [{username: u, client_auth: {}, backends: {initial: 1, min: 1, max: 1}}]\n",
                "missing field `method`"},
        Refusal{address +
                    "connections: [{username: u, client_auth: {method: Cleartext}, backends: {initial: 1, min: 1, "
                    "max: 1}}]\n",
                "unknown variant `cleartext`, expected one of `trust`, `md5`, `scram-sha-256`"},
        Refusal{address + "connections: [{username: u, client_auth: 5, backends: {initial: 1, min: 1, max: 1}}]\n",
                "invalid type: integer `5`, expected struct ClientAuthentication"},
        // Patroni.
        Refusal{"patroni: {cluster_name: c, nodes: []}\n" + connections,
                "invalid length 0, expected At least one node must be provided"},
        Refusal{"patroni: {cluster_name: c, nodes: {a: 1}}\n" + connections, "invalid type: map, expected a sequence"},
        Refusal{
            "patroni: {cluster_name: '', nodes: [{dbms_address: {Unix: /s}, rest_url: 'http://h'}]}\n" + connections,
            "Cluster name must be non-empty"},
        Refusal{"patroni: {nodes: [{dbms_address: {Unix: /s}, rest_url: 'http://h'}]}\n" + connections,
                "missing field `cluster_name`"},
        Refusal{"patroni: {cluster_name: c}\n" + connections, "missing field `nodes`"},
        Refusal{"patroni: {cluster_name: c, nodes: [{dbms_address: 'h:1', rest_url: 'http://h'}]}\n" + connections,
                "unknown variant `h:1`, expected `Tcp` or `Unix`"},
        Refusal{"patroni: {cluster_name: c, nodes: [{dbms_address: {Unix: /s}, rest_url: 'h/x'}]}\n" + connections,
                "relative URL without a base"},
        Refusal{"patroni: {cluster_name: c, nodes: [{dbms_address: {Unix: /s}}]}\n" + connections,
                "missing field `rest_url`"},
        Refusal{"patroni: {cluster_name: c, nodes: [[{Unix: /s}]]}\n" + connections,
                "invalid length 1, expected struct PatroniNode with 2 elements"},
        Refusal{"patroni: {cluster_name: c, master_check_interval: 5, nodes: [{dbms_address: {Unix: /s}, rest_url: "
                "'http://h'}]}\n" +
                    connections,
                "invalid type: integer `5`, expected a duration"},
        // Vintrel.
        Refusal{"vintrel:\n" + connections, "invalid type: unit value, expected struct VintrelConfig"},
        Refusal{"vintrel: [1]\n" + connections, "invalid type: sequence, expected struct VintrelConfig"},
        Refusal{"vintrel: {udp: {}}\n" + connections, "missing field `ip`"},
        Refusal{"vintrel: {ip: '10.0.0.5:5432'}\n" + connections, "invalid IP address syntax"},
        Refusal{"vintrel: {ip: 5}\n" + connections, "invalid type: integer `5`, expected IP address"},
        Refusal{"vintrel: {ip: 10.0.0.5, true: 1}\n" + connections,
                "invalid type: boolean `true`, expected field identifier"},
        Refusal{"vintrel: {ip: x, readonly_statements_poll_period: 15}\n" + connections,
                "invalid type: integer `15`, expected a duration"},
        Refusal{"vintrel: {ip: 10.0.0.5, readonly_statements_poll_period: 0s}\n" + connections,
                "invalid value: string \"0s\", expected a non-zero `readonly_statements_poll_period`"}));

TEST(ServerSettings, ErrorsCarryPositions) {
    auto config = read_text(address + "connections:\n  - username: u\n    backends: {initial: 1, min: 1, max: 0}\n");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "invalid value: integer `0`, expected a nonzero u64 at line 4 column 41");
}

// A row either has `expected` set and an empty `error`, or no `expected` and the error's text; the
// test picks its branch by `expected`.
struct BackOffCase {
    std::string text;
    std::optional<back_off::BackOffConfig> expected;
    std::string error;
    friend void PrintTo(const BackOffCase& c, std::ostream* os) { *os << c.text; }
};

class BackOff : public ::testing::TestWithParam<BackOffCase> {};

TEST_P(BackOff, Table) {
    auto document = config_reader::parse_document(GetParam().text);
    // Even the empty text must parse, so the refusals in the table come from the back-off reader
    // and not from the parser.
    ASSERT_TRUE(document);
    auto config = back_off::read_back_off_config(*document);
    if (GetParam().expected) {
        ASSERT_TRUE(config) << config.error().message();
        EXPECT_EQ(*config, *GetParam().expected);
    } else {
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().text(), GetParam().error);
    }
}

// The rows mark the limits of the accepted values. `max_wait_at` may be 0 or from 2 up, so 1 is
// refused; equal waits of 1s and 1s pass, while a minimum of 30 sec over a maximum of 2s does not.
// Missing keys are reported in the order `max_wait_at`, `min_wait`, `max_wait`, so the empty text
// names the first of them. The first row has its keys in another order, which makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Table, BackOff,
    ::testing::Values(BackOffCase{"max_wait: 15 sec\nmax_wait_at: 30\nmin_wait: 5 sec\n",
                                  back_off::BackOffConfig{30, Duration::from_secs(5), Duration::from_secs(15)}, ""},
                      BackOffCase{"{max_wait_at: 0, min_wait: 1s, max_wait: 1s}",
                                  back_off::BackOffConfig{0, Duration::from_secs(1), Duration::from_secs(1)}, ""},
                      BackOffCase{"{min_wait: 1s, max_wait: 2s}", std::nullopt, "missing field `max_wait_at`"},
                      BackOffCase{"", std::nullopt, "missing field `max_wait_at`"},
                      BackOffCase{"{max_wait_at: 2}", std::nullopt, "missing field `min_wait`"},
                      BackOffCase{"{max_wait_at: 2, min_wait: 1s}", std::nullopt, "missing field `max_wait`"},
                      BackOffCase{"[1]", std::nullopt, "invalid type: sequence, expected struct BackOffConfig"},
                      BackOffCase{"{max_wait_at: -2, min_wait: 1s, max_wait: 2s}", std::nullopt,
                                  "invalid value: integer `-2`, expected u64"},
                      BackOffCase{"{max_wait_at: 1, min_wait: 1s, max_wait: 2s}", std::nullopt,
                                  "invalid value: integer `1`, expected `max_wait_at` of 0 or at least 2"},
                      BackOffCase{"{max_wait_at: 3, min_wait: 30 sec, max_wait: 2s}", std::nullopt,
                                  "invalid value: string \"30 sec\", expected `min_wait` not longer than `max_wait`"}));

// `cluster` has to end with a newline and `entries` has to be indented list items, as the pieces
// are simply joined.
ServerConfig with_entries(const std::string& cluster, const std::string& entries) {
    return read_ok(cluster + "connections:\n" + entries);
}

// Gives "ok" or the full chain of causes, so that accepted and refused settings are compared in
// the same way. The settings must have passed the reader already.
std::string chain_of(const ServerConfig& config) {
    auto checked = verify_server_settings(config);
    return checked ? std::string("ok") : errors::chain_text(checked.error());
}

TEST(VerifyServerSettings, Chains) {
    // The reader accepts these entries, since each number is valid by itself. The first breaks two
    // rules, with initial 5 and min 2 both above max 1, and the second breaks one. The expected
    // chain names the first entry and its minimum, so checking stops at the first fault found.
    const std::string bad_min =
        "  - {username: first, backends: {initial: 5, min: 2, max: 1}}\n"
        "  - {username: second, database: d, backends: {initial: 0, min: 2, max: 1}}\n";
    EXPECT_EQ(chain_of(with_entries(address, bad_min)),
              "A connection (user \"first\", db None) is misconfigured\nCaused by:\n"
              "  -> The maximum amount of backends (1) is lesser than the minimum (2)");
    // Names are quoted and escaped in the message: the tab shows as \t, and both kinds of quotes
    // get a backslash. The minimum of 1 fits under the maximum of 2 here, so the initial amount of
    // 3 is what gets reported.
    EXPECT_EQ(chain_of(with_entries(address,
                                    "  - {username: \"a'b\\t\", database: \"x\\\"y\", "
                                    "backends: {initial: 3, min: 1, max: 2}}\n")),
              "A connection (user \"a\\'b\\t\", db Some(\"x\\\"y\")) is misconfigured\nCaused by:\n"
              "  -> The initial amount of connection (3) is greater than the maximum (2)");
    // Neither the entry nor its `client_auth` has a password, which this method needs.
    EXPECT_EQ(chain_of(with_entries(address,
                                    "  - {username: u, client_auth: {method: scram-sha-256}, "
                                    "backends: {initial: 0, min: 1, max: 1}}\n")),
              "A connection (user \"u\", db None) is misconfigured\nCaused by:\n"
              "  -> Client authentication (scram-sha-256) requires a password, but no password is set");

    const std::string empty_name =
        "patroni: {cluster_name: c, nodes: [{dbms_address: {Unix: /s}, rest_url: 'http://h'}]}\n";
    ServerConfig patroni = with_entries(empty_name, an_entry);
    // The reader refuses an empty cluster name, so the name is cleared after reading to reach the
    // verifier's own check.
    std::get<PatroniCluster>(patroni.global.cluster).cluster_name.clear();
    EXPECT_EQ(chain_of(patroni),
              "cluster is misconfigured\nCaused by:\n  -> Patroni cluster is misconfigured\n"
              "  -> Cluster name is empty");
    // Now the cluster and the connection are both wrong, with a minimum of 2 over a maximum of 1,
    // and the connection is reported: entries are checked before the cluster.
    patroni.connections[0].backends = {0, 2, 1};
    // 20 is the length of the expected beginning; the rest of the chain is covered by the cases
    // above.
    EXPECT_EQ(chain_of(patroni).substr(0, 20), "A connection (user \"");
}

// Settings close to the refused ones that must pass: an initial amount below the minimum, a
// minimum equal to the maximum, `trust` without a password, and `md5` with an empty password,
// which counts as one that is set.
TEST(VerifyServerSettings, ConsistentEntries) {
    for (const char* entry :
         {"  - {username: u, backends: {initial: 0, min: 1, max: 1}}\n",
          "  - {username: u, client_auth: {method: trust}, backends: {initial: 0, min: 1, max: 1}}\n",
          "  - {username: u, password: '', client_auth: {method: md5}, "
          "backends: {initial: 0, min: 1, max: 1}}\n"}) {
        EXPECT_EQ(chain_of(with_entries(address, entry)), "ok") << entry;
        // The same entries pass with another kind of cluster, so their verdict does not depend on
        // the cluster chosen.
        EXPECT_EQ(chain_of(with_entries("vintrel: {ip: 10.0.0.1}\n", entry)), "ok") << entry;
    }
}

}  // namespace
}  // namespace servers_pool::config
