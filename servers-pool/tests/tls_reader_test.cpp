/*
 * Feeds YAML text to the TLS client reader and checks the record or the error message that comes
 * out. Text is parsed into a document first and then read into a TlsClientConfig, so an error can
 * come from either stage. Tests that expect a record go through read_ok, which turns a failed read
 * into a test failure; tests that expect an error call read and compare the start of the message.
 * A broken identity sits between the two: the read succeeds and the record itself carries the
 * reason.
 */
#include "servers_pool/config/tls_reader.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config_reader/parse.hpp"

namespace {

using namespace servers_pool::config::tls;

config_reader::ReadResult<TlsClientConfig> read(std::string_view text) {
    auto document = config_reader::parse_document(text);
    if (!document) {
        return std::unexpected(std::move(document).error());
    }
    return read_tls_client_config(*document);
}

// EXPECT is used because a fatal ASSERT cannot return from a function with a value. After a failed
// read the caller goes on with a default record, so later mismatches may only echo the first
// failure.
TlsClientConfig read_ok(std::string_view text) {
    auto config = read(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
    return config ? *config : TlsClientConfig{};
}

TEST(TlsClientConfigReader, EmptyRecordsAreAllDefaults) {
    // The last text writes null in two ways, as nothing after the colon and as the word; both must
    // leave the optional unset.
    for (const std::string_view text : {"", "{}", "~", "min_protocol_version:\nmax_protocol_version: null\n"}) {
        EXPECT_EQ(read_ok(text), TlsClientConfig{}) << text;
    }
    const TlsClientConfig defaults;
    // Comparing with TlsClientConfig{} above would hold for any defaults, so their values are
    // pinned here. use_sni is the one flag that starts out true.
    EXPECT_TRUE(defaults.use_sni);
    EXPECT_FALSE(defaults.disable_built_in_roots || defaults.danger_accept_invalid_certs ||
                 defaults.danger_accept_invalid_hostnames || defaults.only_tls || defaults.no_tls);
    EXPECT_TRUE(defaults.root_certificates.empty());
    EXPECT_FALSE(defaults.identity || defaults.min_protocol_version || defaults.max_protocol_version ||
                 defaults.domain_override);
}

TEST(TlsClientConfigReader, EveryKeyIsRead) {
    // The flags are set to the opposite of their defaults, so a skipped key shows up below.
    // unknown_key has to pass without an error.
    const auto config = read_ok(R"(
min_protocol_version: TLSv11
max_protocol_version: TLSv12
domain_override: db.internal
root_certificates:
  - DER: /certs/root.der
  - PEM: /certs/root.pem
disable_built_in_roots: true
danger_accept_invalid_certs: true
use_sni: false
danger_accept_invalid_hostnames: true
only_tls: true
no_tls: true
PEM:
  cert_path: /certs/chain.pem
  key_path: /certs/leaf.key
unknown_key: [whatever]
)");
    EXPECT_EQ(config.min_protocol_version, TlsProtocol::Tlsv11);
    EXPECT_EQ(config.max_protocol_version, TlsProtocol::Tlsv12);
    EXPECT_EQ(config.domain_override, "db.internal");
    // The list keeps the document's order, and each item's key picks the certificate type.
    EXPECT_EQ(config.root_certificates,
              (std::vector<Certificate>{DerCertificate{"/certs/root.der"}, PemCertificate{"/certs/root.pem"}}));
    EXPECT_TRUE(config.disable_built_in_roots);
    EXPECT_TRUE(config.danger_accept_invalid_certs);
    EXPECT_FALSE(config.use_sni);
    EXPECT_TRUE(config.danger_accept_invalid_hostnames);
    EXPECT_TRUE(config.only_tls);
    EXPECT_TRUE(config.no_tls);
    // The inner parentheses stop the preprocessor from splitting the macro argument at the comma
    // between the braces.
    EXPECT_EQ(config.identity, TlsIdentity{(PemIdentity{"/certs/chain.pem", "/certs/leaf.key"})});
    EXPECT_FALSE(config.unreadable_identity);
}

TEST(TlsClientConfigReader, DerIdentityPasswordDefaultsToEmpty) {
    // Only path is required here: a missing password is filled in, while a missing path makes the
    // identity unreadable.
    EXPECT_EQ(read_ok("DER:\n  path: /certs/client.p12\n").identity,
              TlsIdentity{(DerIdentity{"/certs/client.p12", ""})});
    EXPECT_EQ(read_ok("DER: {path: a.p12, password: pw}").identity, TlsIdentity{(DerIdentity{"a.p12", "pw"})});
}

TEST(TlsClientConfigReader, FirstIdentityKeyInTheDocumentIsTaken) {
    // Having both keys is no error. Swapping them swaps the result, so the reader must go by
    // document order and not look the keys up in a fixed order.
    const auto config = read_ok("DER: {path: a.p12}\nPEM: {cert_path: c.pem, key_path: k.pem}\n");
    EXPECT_EQ(config.identity, TlsIdentity{(DerIdentity{"a.p12", ""})});
    const auto reversed = read_ok("PEM: {cert_path: c.pem, key_path: k.pem}\nDER: {path: a.p12}\n");
    EXPECT_EQ(reversed.identity, TlsIdentity{(PemIdentity{"c.pem", "k.pem"})});
}

TEST(TlsClientConfigReader, IdentityUnderAnotherKeyIsIgnored) {
    // Identity keys count only at the top level; nested under another name they are passed over
    // like an unknown key.
    const auto config = read_ok("identity:\n  PEM: {cert_path: c.pem, key_path: k.pem}\n");
    EXPECT_FALSE(config.identity);
    EXPECT_FALSE(config.unreadable_identity);
}

TEST(TlsClientConfigReader, IdentityThatDoesNotReadIsKeptAsUnreadable) {
    struct Case {
        std::string_view text;
        std::string key;
        std::string reason_start;
    };
    const std::vector<Case> cases{
        {"PEM:\n  cert_path: c.pem\n", "PEM", "missing field `key_path`"},
        {"DER:\n  password: x\n", "DER", "missing field `path`"},
        {"DER: a.p12\n", "DER", "invalid type: string \"a.p12\""},
        {"PEM: {cert_path: 5, key_path: k.pem}\n", "PEM", "invalid type: integer `5`"},
    };
    for (const Case& c : cases) {
        // read_ok also checks that the broken identity did not fail the whole read.
        const auto config = read_ok(c.text);
        EXPECT_FALSE(config.identity) << c.text;
        ASSERT_TRUE(config.unreadable_identity) << c.text;
        EXPECT_EQ(config.unreadable_identity->key, c.key);
        EXPECT_TRUE(config.unreadable_identity->reason.starts_with(c.reason_start))
            << config.unreadable_identity->reason;
    }
}

TEST(TlsClientConfigReader, BadValuesAreReaderErrors) {
    struct Case {
        std::string_view text;
        std::string message_start;
    };
    // Variant names are case-sensitive, so `tlsv12` is refused. Nothing is coerced: a quoted "yes"
    // and the number 1 are not booleans. Null, accepted for the protocol versions, is an error for
    // the certificate list.
    const std::vector<Case> cases{
        {"min_protocol_version: TLSv13\n", "unknown variant `TLSv13`, expected one of `TLSv10`, `TLSv11`, `TLSv12`"},
        {"max_protocol_version: tlsv12\n", "unknown variant `tlsv12`"},
        {"use_sni: \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {"no_tls: 1\n", "invalid type: integer `1`, expected a boolean"},
        {"root_certificates: ~\n", "invalid type: unit value, expected a sequence"},
        {"root_certificates:\n  - CRT: x\n", "unknown variant `CRT`, expected `DER` or `PEM`"},
        {"root_certificates:\n  - !PEM x\n", "invalid type: enum, expected enum Certificate"},
        {"domain_override: [a]\n", "invalid type: sequence, expected a string"},
        {"only_tls: true\nonly_tls: false\n", "duplicate field `only_tls`"},
        {"[1, 2]", "invalid type: sequence, expected struct TlsClientConfig"},
    };
    for (const Case& c : cases) {
        const auto config = read(c.text);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_TRUE(config.error().message().starts_with(c.message_start)) << config.error().message();
    }
}

TEST(TlsProtocolNames, RoundTrip) {
    for (const TlsProtocol protocol : {TlsProtocol::Tlsv10, TlsProtocol::Tlsv11, TlsProtocol::Tlsv12}) {
        EXPECT_EQ(parse_tls_protocol(tls_protocol_name(protocol)), protocol);
    }
    EXPECT_EQ(tls_protocol_name(TlsProtocol::Tlsv12), "TLSv12");
    // The dotted spelling is not a known name and gives no protocol.
    EXPECT_FALSE(parse_tls_protocol("TLSv1.2"));
}

}  // namespace
