/*
 * Checks the TLS settings for remote clients at three stages: reading them from YAML, building an
 * acceptor's OpenSSL context from them, and handshakes with that acceptor. The fixture holds the
 * generated certificates, and its helpers turn a configuration into an acceptor or a connector and
 * throw when building fails. `handshake` joins the two sides over loopback in one `io_context` and
 * returns both error codes and the version, which the tests judge. Tests that depend on
 * environment variables do their handshake in a child process.
 */
#include "tyrn/config/tls_server.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "config_reader/parse.hpp"
#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "servers_pool/config/tls_connector.hpp"
#include "testkit/test_certificates.hpp"
#include "testkit/temp_dir.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using servers_pool::config::tls::BackendTlsConnector;
using servers_pool::config::tls::build_tls_connector;
using servers_pool::config::tls::DerIdentity;
using servers_pool::config::tls::PemCertificate;
using servers_pool::config::tls::PemIdentity;
using servers_pool::config::tls::TlsClientConfig;
using namespace tyrn::config::tls_server;

// The sides are kept apart because a test may need the reason from the one that refused. An unset
// code means no error on that side, and `version` stays 0 unless the client finished its
// handshake.
struct HandshakeOutcome {
    boost::system::error_code server;
    boost::system::error_code client;
    int version = 0;  // negotiated, seen by the client

    bool succeeded() const { return !server && !client; }
};

// One TLS handshake over loopback between the acceptor and a client context;
// `prepare` shapes the client's session before it starts.
HandshakeOutcome handshake(const ClientTlsAcceptor& acceptor, asio::ssl::context& client_context,
                           const std::function<void(SSL*)>& prepare) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client reads back with
    // `local_endpoint()`. The listener is open before either coroutine starts, so the connection
    // can't come too early.
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ssl::stream<tcp::socket> server(io, *acceptor.context);
    asio::ssl::stream<tcp::socket> client(io, client_context);
    // The server name and the verification settings have to be in the session before the client
    // sends its first message.
    prepare(client.native_handle());
    HandshakeOutcome outcome;

    // Both coroutines use this function's locals by reference, which works because they run only
    // inside `run_for` below.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // `redirect_error` stores a failure in `outcome` instead of throwing. An exception
            // would be lost, since the coroutine is spawned detached.
            co_await listener.async_accept(server.lowest_layer(),
                                           asio::redirect_error(asio::use_awaitable, outcome.server));
            if (!outcome.server) {
                co_await server.async_handshake(asio::ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, outcome.server));
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The connection can complete while the server coroutine has yet to accept it: the
            // listening socket queues it.
            co_await client.lowest_layer().async_connect(listener.local_endpoint(),
                                                         asio::redirect_error(asio::use_awaitable, outcome.client));
            if (!outcome.client) {
                co_await client.async_handshake(asio::ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, outcome.client));
            }
            if (!outcome.client) {
                outcome.version = SSL_version(client.native_handle());
            }
            // Wakes the server should it still wait for the client.
            boost::system::error_code ignored;
            client.lowest_layer().close(ignored);
        },
        asio::detached);
    // Returns as soon as both coroutines are done; the 20 seconds are only a cap.
    io.run_for(std::chrono::seconds(20));
    return outcome;
}

class TlsServerTest : public ::testing::Test {
protected:
    // Also released at exit, for the child processes of death tests.
    static void SetUpTestSuite() { certificates_ = std::make_unique<testkit::TestCertificates>(); }
    static void TearDownTestSuite() { certificates_.reset(); }

    static std::string path(std::string_view name) { return certificates_->path(name); }

    // The PEM chain holds the leaf and one certificate above it.
    // `AcceptorFromPemOrPkcs12HasTheServerProfile` relies on that when it counts the chain.
    static TlsServerConfig pem_server() {
        TlsServerConfig config;
        config.identity = PemIdentity{path("chain.pem"), path("leaf.key")};
        return config;
    }

    static ClientTlsAcceptor acceptor_of(const TlsServerConfig& config) {
        auto acceptor = load_tls_server_config(config);
        if (!acceptor) {
            // Throws because the ASSERT macros work only in functions that return void. The test
            // then fails with the whole error chain as its text.
            throw std::runtime_error(errors::chain_text(acceptor.error()));
        }
        return *acceptor;
    }

    // Trusts only the test root.
    static TlsClientConfig private_roots() {
        TlsClientConfig config;
        // With the built-in roots off, a handshake that succeeds owes its trust to the certificate
        // added below, not to the machine's own store.
        config.disable_built_in_roots = true;
        config.root_certificates = {PemCertificate{path("root.pem")}};
        return config;
    }

    static BackendTlsConnector connector_of(const TlsClientConfig& config) {
        auto connector = build_tls_connector(config);
        if (!connector) {
            throw std::runtime_error(errors::chain_text(connector.error()));
        }
        return *connector;
    }

    // Our connector, with its switches applied for `server_name`.
    static HandshakeOutcome connect(const ClientTlsAcceptor& acceptor, const BackendTlsConnector& connector,
                                    std::string_view server_name) {
        // The switches go onto the session and not onto the connector's context, so one connector
        // can serve several server names. An ASSERT in this lambda leaves only the lambda: the
        // test is marked as failed, but the handshake still goes on.
        return handshake(acceptor, *connector.context, [&](SSL* session) {
            ASSERT_TRUE(servers_pool::config::tls::apply_connection_switches(connector, session,
                                                                             connector.server_name(server_name))
                            .has_value());
        });
    }

    // A static member, so the derived environment suite uses this same pointer. Each suite fills
    // it on entry and clears it at its end, and `path` may be called only in between.
    static inline std::unique_ptr<testkit::TestCertificates> certificates_;
};

// Joins parsing and reading; an error from either stage comes back in the same result type.
config_reader::ReadResult<TlsServerConfig> read(std::string_view text) {
    auto document = config_reader::parse_document(text);
    if (!document) {
        return std::unexpected(std::move(document).error());
    }
    return read_tls_server_config(*document);
}

TEST(TlsServerConfigReader, ReadsEveryKeyAndTheFirstIdentity) {
    // Both identities are given. DER, which stands first, is taken, and PEM is left aside without
    // an error.
    const auto config = read(
        "min_protocol_version: TLSv11\nmax_protocol_version: TLSv12\nonly_tls: true\n"
        "DER: {path: server.p12, password: pw}\nPEM: {cert_path: c.pem, key_path: k.pem}\n");
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->min_protocol_version, TlsProtocol::Tlsv11);
    EXPECT_EQ(config->max_protocol_version, TlsProtocol::Tlsv12);
    EXPECT_TRUE(config->only_tls);
    EXPECT_EQ(config->identity, TlsIdentity{(DerIdentity{"server.p12", "pw"})});

    // A key without a value is null in YAML, and a null `min_protocol_version` reads as absent,
    // just like the maximum that is not mentioned at all.
    const auto minimal = read("PEM:\n  cert_path: c.pem\n  key_path: k.pem\nmin_protocol_version:\n");
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(*minimal, (TlsServerConfig{std::nullopt, std::nullopt, false, PemIdentity{"c.pem", "k.pem"}}));
}

TEST(TlsServerConfigReader, IdentityIsRequiredAndMustRead) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    // The identity has no key of its own: `PEM` or `DER` stands directly among the other settings.
    // That is why the second case, which nests it under `identity`, fails just like the first,
    // which has none. The last two show that types are not converted: the integer 1 is no boolean,
    // and a list is no settings block.
    const std::vector<Case> cases{
        {"only_tls: true\nmax_protocol_version: TLSv12\n", "no variant of enum TlsIdentity found in flattened data"},
        {"identity:\n  PEM: {cert_path: c.pem, key_path: k.pem}\n",
         "no variant of enum TlsIdentity found in flattened data"},
        {"PEM:\n  cert_path: c.pem\n", "missing field `key_path`"},
        {"DER: {password: pw}\n", "missing field `path`"},
        {"PEM: c.pem\n", "invalid type: string \"c.pem\", expected struct variant TlsIdentity::PEM"},
        {"only_tls: 1\nPEM: {cert_path: c.pem, key_path: k.pem}\n", "invalid type: integer `1`, expected a boolean"},
        {"[]", "invalid type: sequence, expected struct TlsServerConfig"},
    };
    for (const Case& c : cases) {
        const auto config = read(c.text);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_EQ(config.error().text(), c.error) << c.text;
    }
}

TEST_F(TlsServerTest, AcceptorFromPemOrPkcs12HasTheServerProfile) {
    TlsServerConfig der;
    der.identity = DerIdentity{path("leaf.p12"), "secret"};
    der.only_tls = true;
    // Both forms of identity must give the same context. Only `only_tls` differs, so it is
    // compared with the configuration at hand: false for PEM, true for DER.
    for (const TlsServerConfig& config : {pem_server(), der}) {
        const ClientTlsAcceptor acceptor = acceptor_of(config);
        SSL_CTX* native = acceptor.context->native_handle();
        EXPECT_EQ(acceptor.only_tls, config.only_tls);
        // No bounds are configured, so the minimum is TLS 1.0. A maximum of 0 means the highest
        // version that the library supports, which leaves it to the `SSL_OP_NO_TLSv1_3` option to
        // keep TLS 1.3 out.
        EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(native), 0);
        const auto options = SSL_CTX_get_options(native);
        EXPECT_NE(options & SSL_OP_NO_TLSv1_3, 0U);
        EXPECT_NE(options & SSL_OP_CIPHER_SERVER_PREFERENCE, 0U);
        EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0U);
        // Clients are not asked for a certificate.
        EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);
        ASSERT_NE(SSL_CTX_get0_certificate(native), nullptr);
        STACK_OF(X509)* chain = nullptr;
        // OpenSSL only lends the chain: it still belongs to the context and must not be freed
        // here. The leaf is not part of it, so the expected 1 is the certificate above the leaf.
        ASSERT_EQ(SSL_CTX_get0_chain_certs(native, &chain), 1);
        EXPECT_EQ(sk_X509_num(chain), 1);
    }
}

TEST_F(TlsServerTest, ProtocolBoundsAreSetOnTheContext) {
    TlsServerConfig config = pem_server();
    // The minimum lies above the maximum here. Loading accepts this, as each bound is set by
    // itself and not compared with the other, and two different values would also reveal a mix-up
    // of the bounds.
    config.min_protocol_version = TlsProtocol::Tlsv12;
    config.max_protocol_version = TlsProtocol::Tlsv11;
    const ClientTlsAcceptor acceptor = acceptor_of(config);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(acceptor.context->native_handle()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(acceptor.context->native_handle()), TLS1_1_VERSION);
}

TEST_F(TlsServerTest, IdentityFailuresAreMakeIdentityWithTheirCause) {
    TlsServerConfig missing;
    missing.identity = PemIdentity{path("absent.pem"), path("leaf.key")};
    const auto no_file = load_tls_server_config(missing);
    ASSERT_FALSE(no_file.has_value());
    EXPECT_EQ(no_file.error().kind(), TlsAcceptorError::Kind::MakeIdentity);
    // The chain goes from the identity as a whole to the file and then to the system's reason, so
    // the path can be found in the log of a failed start.
    EXPECT_EQ(errors::chain_text(no_file.error()),
              "Unable to construct a TLS identity\nCaused by:\n  -> Unable to read a PEM certificate at " +
                  path("absent.pem") + "\n  -> No such file or directory (os error 2)");

    TlsServerConfig wrong_password;
    wrong_password.identity = DerIdentity{path("leaf.p12"), "wrong"};
    const auto refused = load_tls_server_config(wrong_password);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Unable to construct a TLS identity");
    // Must hold before the next check reads through the pointer.
    ASSERT_NE(refused.error().source(), nullptr);
    EXPECT_EQ(refused.error().source()->message(),
              "Unable to parse a PKCS #12 archive at " + path("leaf.p12") + " with the provided password");
}

TEST_F(TlsServerTest, LoadedLineOnlyAtDebugLevelOncePerBuild) {
    logging::LogCapture capture(logging::Level::Info);
    const auto& sink = capture.sink();
    acceptor_of(pem_server());
    // At Info the build leaves no line behind, so the list compared after the second build can
    // hold only what that build wrote.
    EXPECT_TRUE(sink->lines().empty());

    // The level is changed on the same capture, so `sink` stays valid for the second half.
    capture.set_level(logging::Level::Debug);
    acceptor_of(pem_server());
    EXPECT_EQ(sink->lines(),
              (std::vector<std::string>{"[DEBUG] [tyrn::config::tls_server] TLS server-side configuration loaded\n"}));
}

TEST_F(TlsServerTest, ConnectorCompletesAHandshakeWithTheAcceptorWithoutTls13) {
    TlsServerConfig der;
    der.identity = DerIdentity{path("leaf.p12"), "secret"};
    // Four handshakes in all: two forms of identity, each with a host name and an IP address. The
    // leaf certificate has to be valid for both names.
    for (const TlsServerConfig& config : {pem_server(), der}) {
        const ClientTlsAcceptor acceptor = acceptor_of(config);
        for (const std::string_view name : {"localhost", "127.0.0.1"}) {
            const HandshakeOutcome outcome = connect(acceptor, connector_of(private_roots()), name);
            EXPECT_TRUE(outcome.succeeded())
                << name << ": " << outcome.client.message() << " / " << outcome.server.message();
            // With TLS 1.3 ruled out by the acceptor, 1.2 is the highest version left.
            EXPECT_EQ(outcome.version, TLS1_2_VERSION);
        }
    }
}

TEST_F(TlsServerTest, ConnectorSwitchesDecideVerification) {
    const ClientTlsAcceptor acceptor = acceptor_of(pem_server());
    struct Case {
        std::string label;
        TlsClientConfig config;
        std::string server_name;
        bool succeeds;
    };
    // Each configuration that succeeds differs by one switch from one that fails. The name cases
    // start from `private_roots`, where the certificate is trusted but does not match
    // db.example.org.
    TlsClientConfig lax_names = private_roots();
    lax_names.danger_accept_invalid_hostnames = true;
    TlsClientConfig overridden = private_roots();
    // The override takes the place of db.example.org as the name to check, and localhost is a name
    // that the leaf carries.
    overridden.domain_override = "localhost";
    TlsClientConfig no_roots;
    no_roots.disable_built_in_roots = true;
    // Copied after the roots were switched off, so only the certificate switch sets it apart from
    // `no_roots`.
    TlsClientConfig lax_certs = no_roots;
    lax_certs.danger_accept_invalid_certs = true;
    const std::vector<Case> cases{
        {"other host name", private_roots(), "db.example.org", false},
        {"other host name, names not checked", lax_names, "db.example.org", true},
        {"other host name, overridden", overridden, "db.example.org", true},
        {"nothing trusted", no_roots, "localhost", false},
        {"nothing trusted, certificates not checked", lax_certs, "localhost", true},
    };
    for (const Case& c : cases) {
        const HandshakeOutcome outcome = connect(acceptor, connector_of(c.config), c.server_name);
        EXPECT_EQ(outcome.succeeded(), c.succeeds) << c.label << ": " << outcome.client.message();
    }
}

TEST_F(TlsServerTest, Tls11ClientIsRefusedWithMinimumTls12) {
    TlsServerConfig config = pem_server();
    config.min_protocol_version = TlsProtocol::Tlsv12;
    const ClientTlsAcceptor acceptor = acceptor_of(config);

    // A client that offers TLS 1.1 only; its own security level is lowered so
    // that it really sends a TLS 1.1 hello.
    asio::ssl::context old_client(SSL_CTX_new(TLS_client_method()));
    // Minimum and maximum are the same, so the client has a single version to offer.
    SSL_CTX_set_min_proto_version(old_client.native_handle(), TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(old_client.native_handle(), TLS1_1_VERSION);
    SSL_CTX_set_security_level(old_client.native_handle(), 0);
    // The client does not check the certificate, which leaves the protocol version as the only
    // ground for refusal.
    SSL_CTX_set_verify(old_client.native_handle(), SSL_VERIFY_NONE, nullptr);
    const HandshakeOutcome refused = handshake(acceptor, old_client, [](SSL*) {});
    // For the client any error will do. The reason is looked for at the server, the side that
    // turns the version down.
    EXPECT_TRUE(refused.client);
    EXPECT_NE(refused.server.message().find("unsupported protocol"), std::string::npos) << refused.server.message();

    // The same client allowed TLS 1.2 gets in.
    SSL_CTX_set_max_proto_version(old_client.native_handle(), TLS1_2_VERSION);
    // Each handshake makes a new session from the context, so the raised maximum applies now. The
    // client offers 1.1 to 1.2, the server starts at 1.2, and they meet there.
    const HandshakeOutcome accepted = handshake(acceptor, old_client, [](SSL*) {});
    EXPECT_TRUE(accepted.succeeded()) << accepted.server.message();
    EXPECT_EQ(accepted.version, TLS1_2_VERSION);
}

TEST_F(TlsServerTest, BoundsThatDoNotMeetFailTheHandshake) {
    TlsServerConfig config = pem_server();
    // The server goes up to 1.1 and the client starts at 1.2, so they have no version in common.
    // Trust and name are in order, so neither can be the cause of the failure.
    config.max_protocol_version = TlsProtocol::Tlsv11;
    TlsClientConfig modern = private_roots();
    modern.min_protocol_version = TlsProtocol::Tlsv12;
    EXPECT_FALSE(connect(acceptor_of(config), connector_of(modern), "localhost").succeeded());
}

// The probe of trusted locations runs once per process, so each of these
// runs in a fresh process of its own with SSL_CERT_FILE naming the test root.
class TlsServerEnvironmentTest : public TlsServerTest {
protected:
    // In the "threadsafe" style the child runs the test binary anew instead of going on from a
    // fork. Whatever earlier tests probed in this process is therefore unknown to it. The suite's
    // set-up runs again there too, so the child has its own certificates.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Called only in the child, so the changed environment ends with it. The variables must be set
    // before the connector is built, and clearing `SSL_CERT_DIR` leaves the named file as the
    // environment's only source.
    static bool handshake_with_environment_roots(bool disable_built_in_roots) {
        ::setenv("SSL_CERT_FILE", path("root.pem").c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        // No root is listed here, so trust in the test root can come only from the environment.
        TlsClientConfig config;
        config.disable_built_in_roots = disable_built_in_roots;
        return connect(acceptor_of(pem_server()), connector_of(config), "localhost").succeeded();
    }
};

TEST_F(TlsServerEnvironmentTest, SslCertFileIsTrusted) {
    // The child's exit code carries the answer back: 0 stands for a completed handshake.
    EXPECT_EXIT(std::exit(handshake_with_environment_roots(false) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(TlsServerEnvironmentTest, DisableBuiltInRootsDropsTheEnvironmentRoots) {
    // Turned round from the test above: the handshake has to fail, so a failure gives 0.
    EXPECT_EXIT(std::exit(handshake_with_environment_roots(true) ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
