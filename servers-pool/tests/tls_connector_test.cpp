/*
 * Checks how TLS client settings turn into a connector around an OpenSSL context, and how that
 * connector then sets up single SSL sessions. A build loads the client identity first and the root
 * certificates after it, and a failure in either yields an error instead of a connector.
 * Certificate files are made once for the suite and shared by the tests, which point their configs
 * at them. Successful results are mostly read back through OpenSSL's own getters, failures through
 * the error kind, the message and the chain of causes. Some switches are kept beside the context
 * and take effect only when a session is set up.
 */
#include "servers_pool/config/tls_connector.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "servers_pool/config/tls_identity.hpp"
#include "testkit/test_certificates.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace servers_pool::config::tls;

class TlsConnectorTest : public ::testing::Test {
protected:
    // Also released at exit, for the child processes of death tests.
    static void SetUpTestSuite() { certificates_ = std::make_unique<testkit::TestCertificates>(); }
    // Destroys the certificate set when the suite ends, without waiting for static destruction.
    static void TearDownTestSuite() { certificates_.reset(); }

    // Works only between SetUpTestSuite and TearDownTestSuite, because certificates_ is null
    // outside them. Case tables that call it therefore live inside the test bodies, not at
    // namespace scope.
    static std::string path(std::string_view name) { return certificates_->path(name); }
    // A pair that belongs together: the chain file starts with the leaf, and the key is the
    // leaf's.
    static PemIdentity pem_identity() { return PemIdentity{path("chain.pem"), path("leaf.key")}; }

    // The pointer is borrowed from the connector's shared context, so a connector or a copy of it
    // must outlive its use.
    static SSL_CTX* native(const BackendTlsConnector& connector) { return connector.context->native_handle(); }

    // Counts what the context's store holds. Both the store and its object list are borrowed from
    // the context, so nothing is freed here.
    static int trusted_objects(const BackendTlsConnector& connector) {
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(native(connector))));
    }

    static std::string chain_of(const errors::Error& error) { return errors::chain_text(error); }

    // One set for the whole suite; the tests only ask it for paths.
    static inline std::unique_ptr<testkit::TestCertificates> certificates_;
};

// Gives the subject in OpenSSL's one-line form, such as "/CN=localhost". X509_NAME_oneline cuts
// longer names to the buffer and ends them with a NUL.
std::string subject_of(const X509* certificate) {
    char buffer[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), buffer, sizeof buffer);
    return buffer;
}

TEST_F(TlsConnectorTest, ReadTlsFileReturnsTheWholeFileOrTheOsError) {
    const auto bytes = read_tls_file(path("root.der"));
    ASSERT_TRUE(bytes.has_value());
    // DER is binary, so comparing sizes catches a read that stops early at a zero byte or changes
    // line ends.
    EXPECT_EQ(bytes->size(), std::filesystem::file_size(path("root.der")));

    const auto missing = read_tls_file(path("absent.pem"));
    ASSERT_FALSE(missing.has_value());
    // The OS error has to keep its kind, so that a missing file can be told from other read
    // failures.
    EXPECT_EQ(missing.error().kind(), errors::IoError::Kind::NotFound);
}

TEST_F(TlsConnectorTest, PemIdentityGivesLeafKeyAndChainInFileOrder) {
    const auto identity = load_tls_identity(pem_identity());
    ASSERT_TRUE(identity.has_value()) << chain_of(identity.error());
    EXPECT_EQ(subject_of(identity->certificate.get()), "/CN=localhost");
    // The leaf is held apart from the chain, so two certificates in the file leave one here.
    // ASSERT ends the test before chain[0] could be read from an empty list.
    ASSERT_EQ(identity->chain.size(), 1U);
    EXPECT_EQ(subject_of(identity->chain[0].get()), "/CN=tyrn-test-intermediate");
    // OpenSSL returns 1 only if the private key matches the certificate's public key.
    EXPECT_EQ(X509_check_private_key(identity->certificate.get(), identity->private_key.get()), 1);
}

TEST_F(TlsConnectorTest, Pkcs12IdentityOpensWithItsPasswordOrTheEmptyOne) {
    // The archive holds key, leaf and intermediate in one file, and loading it must give the same
    // parts as the PEM pair does.
    const auto identity = load_tls_identity(DerIdentity{path("leaf.p12"), "secret"});
    ASSERT_TRUE(identity.has_value()) << chain_of(identity.error());
    EXPECT_EQ(subject_of(identity->certificate.get()), "/CN=localhost");
    ASSERT_EQ(identity->chain.size(), 1U);
    EXPECT_EQ(subject_of(identity->chain[0].get()), "/CN=tyrn-test-intermediate");

    const auto open = load_tls_identity(DerIdentity{path("open.p12"), ""});
    EXPECT_TRUE(open.has_value());
}

TEST_F(TlsConnectorTest, IdentityFailuresNameTheConfiguredPaths) {
    struct Case {
        TlsIdentity identity;
        IdentityError::Kind kind;
        std::string message;
    };
    // A file that cannot be read and one that cannot be parsed give different kinds. A wrong
    // password and a file that is no archive at all (leaf.pem) share one kind and one message. For
    // a PEM pair, the message names whichever of the two files could not be read.
    const std::vector<Case> cases{
        {DerIdentity{path("absent.p12"), ""}, IdentityError::Kind::LoadPkcs12,
         "Unable to load a PKCS #12 archive at " + path("absent.p12")},
        {DerIdentity{path("leaf.p12"), "wrong"}, IdentityError::Kind::ParsePkcs12,
         "Unable to parse a PKCS #12 archive at " + path("leaf.p12") + " with the provided password"},
        {DerIdentity{path("leaf.pem"), ""}, IdentityError::Kind::ParsePkcs12,
         "Unable to parse a PKCS #12 archive at " + path("leaf.pem") + " with the provided password"},
        {PemIdentity{path("absent.pem"), path("leaf.key")}, IdentityError::Kind::ReadPem,
         "Unable to read a PEM certificate at " + path("absent.pem")},
        {PemIdentity{path("chain.pem"), path("absent.key")}, IdentityError::Kind::ReadKey,
         "Unable to read a key at " + path("absent.key")},
    };
    for (const Case& c : cases) {
        const auto identity = load_tls_identity(c.identity);
        ASSERT_FALSE(identity.has_value()) << c.message;
        EXPECT_EQ(identity.error().kind(), c.kind);
        EXPECT_EQ(identity.error().message(), c.message);
        // The message names only the path; the reason is one level down, so a source must be
        // present.
        EXPECT_NE(identity.error().source(), nullptr);
    }
}

TEST_F(TlsConnectorTest, OnlyAnUnencryptedPkcs8KeyOfTheLeafMakesAPemIdentity) {
    // All these files can be read, so the failure is ParsePem and not ReadKey. The message names
    // both paths, because a mismatch can come from either file.
    for (const std::string key : {"traditional.key", "encrypted.key", "other.key", "root.pem"}) {
        const auto identity = load_tls_identity(PemIdentity{path("chain.pem"), path(key)});
        ASSERT_FALSE(identity.has_value()) << key;
        EXPECT_EQ(identity.error().kind(), IdentityError::Kind::ParsePem);
        EXPECT_EQ(identity.error().message(),
                  "Unable to parse a PEM certificate " + path("chain.pem") + " with the provided key " + path(key));
    }
    // The mirror case: the key is fine, but the file given for the certificate contains none.
    const auto no_certificate = load_tls_identity(PemIdentity{path("leaf.key"), path("leaf.key")});
    ASSERT_FALSE(no_certificate.has_value());
    EXPECT_EQ(no_certificate.error().kind(), IdentityError::Kind::ParsePem);
}

TEST_F(TlsConnectorTest, DefaultRecordBuildsAVerifyingContextWithoutBounds) {
    const auto connector = build_tls_connector(TlsClientConfig{});
    ASSERT_TRUE(connector.has_value()) << chain_of(connector.error());
    // OpenSSL reports 0 when no bound is set, which leaves the choice to its lowest and highest
    // supported versions.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native(*connector)), 0);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(native(*connector)), 0);
    EXPECT_EQ(SSL_CTX_get_verify_mode(native(*connector)), SSL_VERIFY_PEER);
    // The options are a bit mask, so only this one bit is tested and others may be set.
    EXPECT_NE(SSL_CTX_get_options(native(*connector)) & SSL_OP_NO_COMPRESSION, 0U);
    EXPECT_TRUE(connector->use_sni);
    EXPECT_FALSE(connector->accept_invalid_hostnames);
    EXPECT_FALSE(connector->accept_invalid_certs);
    EXPECT_FALSE(connector->only_tls);
    EXPECT_FALSE(connector->no_tls);
    EXPECT_FALSE(connector->domain_override.has_value());
}

TEST_F(TlsConnectorTest, ProtocolBoundsAreSetOnTheContext) {
    struct Case {
        std::optional<TlsProtocol> min;
        std::optional<TlsProtocol> max;
        int min_version;
        int max_version;
    };
    // A side left out must read back as 0: {Tlsv12, nullopt} gives TLS1_2_VERSION and 0, so
    // setting one bound must not touch the other.
    const std::vector<Case> cases{
        {TlsProtocol::Tlsv12, std::nullopt, TLS1_2_VERSION, 0},
        {std::nullopt, TlsProtocol::Tlsv11, 0, TLS1_1_VERSION},
        {TlsProtocol::Tlsv10, TlsProtocol::Tlsv12, TLS1_VERSION, TLS1_2_VERSION},
        // Not checked against each other: no handshake can succeed.
        {TlsProtocol::Tlsv12, TlsProtocol::Tlsv10, TLS1_2_VERSION, TLS1_VERSION},
    };
    for (const Case& c : cases) {
        // A fresh config for each row keeps the bounds of one row out of the next.
        TlsClientConfig config;
        config.min_protocol_version = c.min;
        config.max_protocol_version = c.max;
        const auto connector = build_tls_connector(config);
        ASSERT_TRUE(connector.has_value());
        EXPECT_EQ(SSL_CTX_get_min_proto_version(native(*connector)), c.min_version);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(native(*connector)), c.max_version);
    }
}

TEST_F(TlsConnectorTest, SwitchesAndDomainOverrideAreCarriedToTheConnector) {
    // Every switch is set to the opposite of its default, so a field that was not copied would
    // show. The build also accepts only_tls and no_tls together: it carries them over without
    // weighing one against the other.
    TlsClientConfig config;
    config.use_sni = false;
    config.danger_accept_invalid_hostnames = true;
    config.danger_accept_invalid_certs = true;
    config.only_tls = true;
    config.no_tls = true;
    config.domain_override = "db.internal";
    const auto connector = build_tls_connector(config);
    ASSERT_TRUE(connector.has_value());
    EXPECT_FALSE(connector->use_sni);
    EXPECT_TRUE(connector->accept_invalid_hostnames);
    EXPECT_TRUE(connector->accept_invalid_certs);
    EXPECT_TRUE(connector->only_tls);
    EXPECT_TRUE(connector->no_tls);
    // The override replaces the host that is passed in, even when that host is an IP address.
    EXPECT_EQ(connector->server_name("10.0.0.5"), "db.internal");
}

TEST_F(TlsConnectorTest, DangerSwitchesWarnOnEveryBuild) {
    logging::LogCapture capture(logging::Level::Warn);
    const auto& sink = capture.sink();
    TlsClientConfig config;
    config.danger_accept_invalid_certs = true;
    config.danger_accept_invalid_hostnames = true;
    // Two builds must give two pairs of warnings; a warning issued once per process would leave
    // only one pair.
    ASSERT_TRUE(build_tls_connector(config).has_value());
    ASSERT_TRUE(build_tls_connector(config).has_value());
    const std::string certs =
        "[WARN] [servers_pool::config::tls] danger_accept_invalid_certs is enabled: any certificate for any site "
        "will be trusted for use\n";
    const std::string hostnames =
        "[WARN] [servers_pool::config::tls] danger_accept_invalid_hostnames is enabled: any valid certificate for "
        "any site will be trusted for use\n";
    // Comparing the full list also fixes the order, certificates before host names, and rules out
    // further warnings.
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{certs, hostnames, certs, hostnames}));
}

TEST_F(TlsConnectorTest, RootCertificatesFromDerAndPemFilesAreTrusted) {
    TlsClientConfig config;
    // Without this the store would also hold the built-in roots, and the counts below would depend
    // on how many there are.
    config.disable_built_in_roots = true;
    EXPECT_EQ(trusted_objects(*build_tls_connector(config)), 0);

    config.root_certificates = {DerCertificate{path("root.der")}, PemCertificate{path("inter.pem")}};
    EXPECT_EQ(trusted_objects(*build_tls_connector(config)), 2);

    // Only the first certificate of a PEM file counts.
    config.root_certificates = {PemCertificate{path("three.pem")}};
    EXPECT_EQ(trusted_objects(*build_tls_connector(config)), 1);
    // The count shows that one certificate was taken, but not which; the subject shows that it was
    // the root.
    const auto root = load_root_certificate(PemCertificate{path("three.pem")});
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(subject_of(root->get()), "/CN=tyrn-test-root");

    // A certificate the store already holds is skipped, not an error.
    config.root_certificates = {PemCertificate{path("root.pem")}, DerCertificate{path("root.der")}};
    // Both files hold the same root in different encodings, so the count stays at 1.
    EXPECT_EQ(trusted_objects(*build_tls_connector(config)), 1);
}

TEST_F(TlsConnectorTest, BadRootCertificateFailsTheBuild) {
    struct Case {
        Certificate certificate;
        std::string cause;
    };
    // The encoding is taken from the configured type and is not guessed from the content: a PEM
    // file given as DER fails to parse, and so does the reverse.
    const std::vector<Case> cases{
        {PemCertificate{path("absent.pem")}, "Unable to load an X509 certificate at " + path("absent.pem")},
        {DerCertificate{path("root.pem")}, "Unable to parse a DER-encoded X509 certificate at " + path("root.pem")},
        {PemCertificate{path("root.der")}, "Unable to parse a PEM-encoded X509 certificate at " + path("root.der")},
    };
    for (const Case& c : cases) {
        TlsClientConfig config;
        // A valid root comes first, to show that one bad entry fails the whole build even after
        // another was accepted.
        config.root_certificates = {PemCertificate{path("root.pem")}, c.certificate};
        const auto connector = build_tls_connector(config);
        ASSERT_FALSE(connector.has_value()) << c.cause;
        EXPECT_EQ(connector.error().kind(), TlsConnectorError::Kind::AddRootCert);
        EXPECT_EQ(connector.error().message(), "Failed to add root certificates");
        // Kind and message are the same for every row, so only the cause tells which file failed.
        // The check must come before the dereference below.
        ASSERT_NE(connector.error().source(), nullptr);
        EXPECT_EQ(connector.error().source()->message(), c.cause);
    }
}

TEST_F(TlsConnectorTest, IdentityIsInstalledFromPemAndPkcs12) {
    // Both formats have to end up as the same certificate and chain in the context.
    for (const TlsIdentity& identity :
         {TlsIdentity{pem_identity()}, TlsIdentity{DerIdentity{path("leaf.p12"), "secret"}}}) {
        TlsClientConfig config;
        config.identity = identity;
        const auto connector = build_tls_connector(config);
        ASSERT_TRUE(connector.has_value()) << chain_of(connector.error());
        // The get0 calls here lend pointers owned by the context; freeing the certificate or the
        // chain would free them twice.
        const X509* installed = SSL_CTX_get0_certificate(native(*connector));
        ASSERT_NE(installed, nullptr);
        EXPECT_EQ(subject_of(installed), "/CN=localhost");
        STACK_OF(X509)* chain = nullptr;
        ASSERT_EQ(SSL_CTX_get0_chain_certs(native(*connector), &chain), 1);
        // Only the intermediate is counted, as the leaf is not part of this list.
        EXPECT_EQ(sk_X509_num(chain), 1);
    }
}

TEST_F(TlsConnectorTest, ConfiguredIdentityThatCannotBeLoadedFailsTheBuild) {
    TlsClientConfig config;
    config.identity = PemIdentity{path("chain.pem"), path("absent.key")};
    // The identity is loaded first: a bad root certificate is not reached.
    config.root_certificates = {PemCertificate{path("absent.pem")}};
    const auto connector = build_tls_connector(config);
    ASSERT_FALSE(connector.has_value());
    EXPECT_EQ(connector.error().kind(), TlsConnectorError::Kind::LoadIdentity);
    // Three levels are joined: the connector's error, the identity error with its path, and the
    // system's text for the missing file.
    EXPECT_EQ(chain_of(connector.error()),
              "Unable to load a client's identity\nCaused by:\n  -> Unable to read a key at " + path("absent.key") +
                  "\n  -> No such file or directory (os error 2)");
}

TEST_F(TlsConnectorTest, IdentitySettingsThatDidNotReadFailTheBuild) {
    TlsClientConfig config;
    // An identity that could not be read from the settings travels inside the config and fails the
    // build. Were it dropped, the connector would be built without a client certificate and nobody
    // would be told.
    config.unreadable_identity = UnreadableIdentity{"PEM", "missing field `key_path` at line 3 column 5"};
    const auto connector = build_tls_connector(config);
    ASSERT_FALSE(connector.has_value());
    EXPECT_EQ(connector.error().kind(), TlsConnectorError::Kind::LoadIdentity);
    EXPECT_EQ(chain_of(connector.error()),
              "Unable to load a client's identity\nCaused by:\n  -> Unable to read the PEM identity settings\n"
              "  -> missing field `key_path` at line 3 column 5");
}

TEST_F(TlsConnectorTest, NoTlsStillChecksEveryFile) {
    TlsClientConfig config;
    // no_tls does not skip loading, so a wrong path is reported at build time even while TLS is
    // off.
    config.no_tls = true;
    config.root_certificates = {PemCertificate{path("absent.pem")}};
    EXPECT_FALSE(build_tls_connector(config).has_value());
}

TEST_F(TlsConnectorTest, CopiesShareTheContextAndReplacementRetiresTheOld) {
    auto first = build_tls_connector(TlsClientConfig{});
    ASSERT_TRUE(first.has_value());
    BackendTlsConnector slot = *first;
    // The copy shares the context through a counted pointer, so `first` and `slot` make 2 owners.
    EXPECT_EQ(slot.context, first->context);
    EXPECT_EQ(first->context.use_count(), 2);

    TlsClientConfig other;
    other.domain_override = "replica.internal";
    auto second = build_tls_connector(other);
    ASSERT_TRUE(second.has_value());
    // The slot gives up its share of the old context, which leaves `first` as the only owner. Any
    // other copy would keep the old context alive in the same way until it is dropped.
    replace_tls_connector(slot, std::move(*second));
    EXPECT_EQ(first->context.use_count(), 1);
    EXPECT_EQ(slot.domain_override, "replica.internal");
}

TEST_F(TlsConnectorTest, ConnectionSwitchesShapeTheSession) {
    TlsClientConfig config;
    auto connector = build_tls_connector(config);
    ASSERT_TRUE(connector.has_value());

    // The caller owns the returned SSL and must free it. EXPECT is used because a fatal ASSERT
    // needs a function that returns void, and this lambda returns a pointer.
    auto session_for = [&](const BackendTlsConnector& c, std::string_view name) {
        SSL* ssl = SSL_new(native(c));
        EXPECT_TRUE(apply_connection_switches(c, ssl, name).has_value());
        return ssl;
    };

    SSL* named = session_for(*connector, "localhost");
    EXPECT_STREQ(SSL_get_servername(named, TLSEXT_NAMETYPE_host_name), "localhost");
    EXPECT_STREQ(SSL_get0_peername(named), nullptr);  // set after a verified handshake only
    EXPECT_EQ(SSL_get_verify_mode(named), SSL_VERIFY_PEER);
    SSL_free(named);

    // Server name indication carries host names only, so an IP address is not sent as one.
    SSL* address = session_for(*connector, "127.0.0.1");
    EXPECT_EQ(SSL_get_servername(address, TLSEXT_NAMETYPE_host_name), nullptr);
    SSL_free(address);

    // The switches are changed after the build, on the same context, and still take effect: they
    // are read when a session is set up.
    connector->use_sni = false;
    connector->accept_invalid_certs = true;
    SSL* lax = session_for(*connector, "localhost");
    EXPECT_EQ(SSL_get_servername(lax, TLSEXT_NAMETYPE_host_name), nullptr);
    // The session overrides the SSL_VERIFY_PEER it inherited from the context, so other sessions
    // keep verifying.
    EXPECT_EQ(SSL_get_verify_mode(lax), SSL_VERIFY_NONE);
    SSL_free(lax);

    // An empty name must not switch the host-name check off.
    connector->accept_invalid_certs = false;
    // Made directly, because session_for expects the switches to apply and here they must be
    // refused. The SSL still has to be freed after the refusal.
    SSL* unnamed = SSL_new(native(*connector));
    EXPECT_FALSE(apply_connection_switches(*connector, unnamed, "").has_value());
    SSL_free(unnamed);
}

}  // namespace
