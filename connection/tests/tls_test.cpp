/*
 * Tests TLS upgrades by playing both peers in one process: a loopback or Unix socket pair is
 * opened, each end is upgraded with its own context, and the two results are compared with what
 * each case expects. The peers share one io_context and take turns on it, so one side is spawned
 * as a detached coroutine while the other is run to completion. Certificates are made once for the
 * suite and only read afterwards, while sockets and loops are new for each connection case.
 * Failures are checked as closely as successes, by error kind and by the text of the error chain.
 */
#include "connection/tls.hpp"

#include <openssl/ssl.h>

#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "connection/connect.hpp"
#include "connection/endpoint.hpp"
#include "connection/socket_options.hpp"
#include "errors/error_chain.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using connection::ClientTlsOptions;
using connection::ConnectionStream;
using connection::Error;
using connection_test::Certificate;
using connection_test::run;
using Unix = asio::local::stream_protocol;

// Makes an awaited operation yield its error code beside its result instead of throwing, which is
// why the accepts below unpack two values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Upgraded = errors::Result<ConnectionStream, Error>;

// Builds the server side's context from the PEM files of one certificate. The Asio overloads used
// here throw when a file is missing or malformed, so a broken fixture stops the test before any
// handshake starts.
std::unique_ptr<ssl::context> server_context(const Certificate& certificate) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Lets the SHA-1 certificate be used; the others do not need it.
    SSL_CTX_set_security_level(context->native_handle(), 0);
    // Loaded after the security level is lowered, since OpenSSL applies the level to a certificate
    // while loading it.
    context->use_certificate_chain_file(certificate.cert_path);
    context->use_private_key_file(certificate.key_path, ssl::context::pem);
    return context;
}

// A self-signed certificate is its own issuer, so loading it as a verify file is enough to trust
// it. With null the context has no trust anchor at all. No verify mode is set here, yet
// UntrustedCertificateFailsVerification expects a failure, so the upgrade itself has to turn
// verification on.
std::unique_ptr<ssl::context> client_context(const Certificate* trusted) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_security_level(context->native_handle(), 0);
    if (trusted != nullptr) {
        context->load_verify_file(trusted->cert_path);
    }
    return context;
}

// Keeps both outcomes as results rather than bare streams, because several tests expect one side
// or both to fail and then read the error.
struct TlsPair {
    Upgraded client;
    Upgraded server;
};

// A plain connection over loopback TCP or a Unix socket, then both handshakes.
class TlsConnections {
public:
    // The acceptor is bound and listening once constructed, so a client may connect before any
    // accept is pending. Port 0 lets the system pick a free port, which keeps test runs from
    // colliding; plain_pair reads the real port back from the acceptor.
    explicit TlsConnections(bool over_unix = false) : over_unix_(over_unix) {
        if (over_unix_) {
            unix_acceptor_.emplace(io_, Unix::endpoint(dir_.file("tls.sock")));
        } else {
            tcp_acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        }
    }

    asio::io_context& io() { return io_; }

    // Neither handshake can finish without the other, so the server's is spawned first and then
    // makes progress while run drives the client's on the same loop. Both contexts are taken by
    // reference and must outlive the call.
    TlsPair handshake(ssl::context& client_tls, ssl::context& server_tls, std::string server_name,
                      ClientTlsOptions options = {}) {
        auto [client_plain, server_plain] = plain_pair();
        std::optional<Upgraded> server;
        // The plain stream is moved into the closure, and mutable lets it be moved out again into
        // the upgrade. The result goes to the local optional by reference, so the coroutine has to
        // finish before this function returns.
        asio::co_spawn(
            io_,
            [&, plain = std::move(server_plain)]() mutable -> asio::awaitable<void> {
                server.emplace(co_await connection::upgrade_server_tls(std::move(plain), server_tls));
            },
            asio::detached);
        Upgraded client = run(
            io_, connection::upgrade_client_tls(std::move(client_plain), client_tls, std::move(server_name), options));
        // The optional is dereferenced unchecked: this relies on run having driven the loop until
        // the server's coroutine stored its result, whether that was a stream or an error.
        return {std::move(client), std::move(*server)};
    }

    // Queues the accept, then connects to the same acceptor, so the pair comes back as client
    // first, server second. Also used alone by tests that need a peer which does not speak TLS or
    // which hangs up.
    std::pair<ConnectionStream, ConnectionStream> plain_pair() {
        std::optional<ConnectionStream> server;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                if (over_unix_) {
                    auto [ec, socket] = co_await unix_acceptor_->async_accept(use_tuple);
                    server.emplace(std::move(connection::from_accepted_unix(std::move(socket))->stream));
                } else {
                    auto [ec, socket] = co_await tcp_acceptor_->async_accept(use_tuple);
                    server.emplace(std::move(connection::from_accepted_tcp(std::move(socket))->stream));
                }
            },
            asio::detached);
        // The Unix path is the one the constructor bound. For TCP the address comes from
        // local_endpoint, because the port was not known until the bind.
        const connection::ConnectionAddress address =
            over_unix_
                ? connection::ConnectionAddress(connection::uds_address_from_path(dir_.file("tls.sock")).value())
                : connection::ConnectionAddress(connection::ip_socket_address_from(tcp_acceptor_->local_endpoint()));
        auto client = run(io_, connection::connect(address));
        return {std::move(client.value().stream), std::move(*server)};
    }

private:
    bool over_unix_;
    // Members are destroyed in reverse order, so the acceptors close first, then the loop goes,
    // and the directory holding the socket file is removed last. Tests declare this object before
    // the streams it hands out, so that those are gone before their loop.
    connection_test::TempDir dir_;
    asio::io_context io_;
    std::optional<asio::ip::tcp::acceptor> tcp_acceptor_;
    std::optional<Unix::acceptor> unix_acceptor_;
};

// Shares one set of certificates among the tests, so that key generation is paid for once per
// suite instead of once per test.
class Certificates : public ::testing::Test {
protected:
    // The directory must exist first, since each certificate is written into it. The last argument
    // is the digest expected for channel binding, which need not be the one that signed the
    // certificate.
    static void SetUpTestSuite() {
        dir = new connection_test::TempDir();
        using testkit::Digest;
        using testkit::KeyType;
        rsa_sha256 = new Certificate(
            connection_test::make_certificate(*dir, "rsa", KeyType::Rsa2048, Digest::Sha256, "sha256"));
        ecdsa_sha384 = new Certificate(
            connection_test::make_certificate(*dir, "ecdsa", KeyType::EcdsaP384, Digest::Sha384, "sha384"));
        ed25519 = new Certificate(
            connection_test::make_certificate(*dir, "ed25519", KeyType::Ed25519, Digest::Sha256, ""));
        // Signature and binding digests differ on purpose: the tls-server-end-point binding
        // replaces SHA-1 with SHA-256, so 32 bytes are expected here and not SHA-1's 20.
        rsa_sha1 = new Certificate(
            connection_test::make_certificate(*dir, "sha1", KeyType::Rsa2048, Digest::Sha1, "sha256"));
    }
    static void TearDownTestSuite() {
        delete rsa_sha256;
        delete ecdsa_sha384;
        delete ed25519;
        delete rsa_sha1;
        delete dir;
    }

    static inline connection_test::TempDir* dir = nullptr;
    static inline Certificate* rsa_sha256 = nullptr;
    static inline Certificate* ecdsa_sha384 = nullptr;
    static inline Certificate* ed25519 = nullptr;
    static inline Certificate* rsa_sha1 = nullptr;
};

// Gives text for either outcome, so a failure message can be built without reading the error of a
// result that holds a stream.
std::string chain_of(const Upgraded& upgraded) {
    return upgraded.has_value() ? std::string("success") : errors::chain_text(upgraded.error());
}

TEST_F(Certificates, ChannelBindingHashesTheServersCertificateBySignatureDigest) {
    struct Case {
        const char* label;
        const Certificate* certificate;
        std::size_t digest_length;  // 0: no channel-binding data
    };
    const Case cases[] = {
        {"RSA with SHA-256", rsa_sha256, 32},
        {"ECDSA P-384 with SHA-384", ecdsa_sha384, 48},
        {"RSA with SHA-1 hashes with SHA-256", rsa_sha1, 32},
        {"Ed25519 names no digest", ed25519, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TlsConnections connections;
        auto server_tls = server_context(*c.certificate);
        auto client_tls = client_context(c.certificate);
        auto pair = connections.handshake(*client_tls, *server_tls, "localhost");
        ASSERT_TRUE(pair.client.has_value()) << chain_of(pair.client);
        ASSERT_TRUE(pair.server.has_value()) << chain_of(pair.server);
        EXPECT_EQ(pair.client->kind(), ConnectionStream::Kind::TlsTcp);
        EXPECT_EQ(pair.server->kind(), ConnectionStream::Kind::TlsTcp);

        const auto on_client = connection::tls_server_end_point(*pair.client);
        const auto on_server = connection::tls_server_end_point(*pair.server);
        // Ed25519 certificates name no separate hash, so both ends must report no binding data
        // rather than an empty or default digest.
        if (c.digest_length == 0) {
            EXPECT_EQ(on_client, std::nullopt);
            EXPECT_EQ(on_server, std::nullopt);
        } else {
            // Checks the fixture before relying on it: a digest of the wrong length, such as 32
            // bytes in the SHA-384 case, would make the comparisons below meaningless.
            ASSERT_EQ(c.certificate->end_point_digest.size(), c.digest_length);
            EXPECT_EQ(on_client, c.certificate->end_point_digest);
            EXPECT_EQ(on_server, c.certificate->end_point_digest);
        }
    }
}

TEST_F(Certificates, TlsOverUnixSocketCarriesDataAndEndsCleanly) {
    TlsConnections connections(/*over_unix=*/true);
    auto server_tls = server_context(*rsa_sha256);
    auto client_tls = client_context(rsa_sha256);
    auto pair = connections.handshake(*client_tls, *server_tls, "localhost");
    ASSERT_TRUE(pair.client.has_value()) << chain_of(pair.client);
    ASSERT_TRUE(pair.server.has_value()) << chain_of(pair.server);
    EXPECT_EQ(pair.client->kind(), ConnectionStream::Kind::TlsUnix);
    EXPECT_EQ(connection::tls_server_end_point(*pair.server), rsa_sha256->end_point_digest);

    // The closure is a temporary, but it lives to the end of this full expression, and run
    // finishes the coroutine within it, so the captured references stay valid.
    run(connections.io(), [&]() -> asio::awaitable<void> {
        // Larger than one TLS record, so that writes and reads come in parts.
        const std::string request(40000, 'q');
        // The write runs beside the read below. Awaited first, it could wait for buffer space that
        // only the reader frees. A record holds at most 16384 bytes, so 40000 bytes need at least
        // three: 16384, 16384 and 7232.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await pair.client->write_all(asio::buffer(request))); },
            asio::detached);
        std::string received(request.size(), '\0');
        EXPECT_TRUE(co_await pair.server->read_exact(asio::buffer(received)));
        EXPECT_EQ(received, request);

        // The server ends its TLS session, and the client must see an orderly end: a successful
        // read of zero bytes, not an error.
        EXPECT_TRUE(co_await pair.server->shutdown());
        std::array<char, 16> buffer{};
        const auto end = co_await pair.client->read_some(asio::buffer(buffer));
        EXPECT_EQ(end, std::size_t{0});
    }());
}

// A TLS stream in use moves to another loop with its session: what one side
// writes after the move, the other still decrypts, both ways.
TEST_F(Certificates, AnAdoptedTlsStreamMovesWithItsSession) {
    asio::io_context serving;  // outlives the streams, one of which it serves
    TlsConnections connections;
    auto server_tls = server_context(*rsa_sha256);
    auto client_tls = client_context(rsa_sha256);
    auto pair = connections.handshake(*client_tls, *server_tls, "localhost");
    ASSERT_TRUE(pair.client.has_value()) << chain_of(pair.client);
    ASSERT_TRUE(pair.server.has_value()) << chain_of(pair.server);
    ASSERT_EQ(pair.client->kind(), ConnectionStream::Kind::TlsTcp);

    // The stream is adopted in place and keeps its identity as pair.client. From here on its
    // operations must run on the serving loop, while the server's stay on the loop of connections.
    ASSERT_TRUE(run(serving, connection::adopt_stream(*pair.client)).has_value());
    EXPECT_TRUE(pair.client->get_executor() == serving.get_executor());

    // Larger than one TLS record, small enough for the socket buffers, so
    // that each side can write before the other reads.
    const std::string request(20000, 'q');
    // Each run drives one loop while the other stands still, so this write must complete with
    // nobody reading. The 20000 bytes fill two records, 16384 and 3616.
    EXPECT_TRUE(run(serving, pair.client->write_all(asio::buffer(request))));
    std::string received(request.size(), '\0');
    EXPECT_TRUE(run(connections.io(), pair.server->read_exact(asio::buffer(received))));
    EXPECT_EQ(received, request);

    const std::string reply = "answer";
    EXPECT_TRUE(run(connections.io(), pair.server->write_all(asio::buffer(reply))));
    std::string answered(reply.size(), '\0');
    EXPECT_TRUE(run(serving, pair.client->read_exact(asio::buffer(answered))));
    EXPECT_EQ(answered, reply);
}

// The server name is one the certificate carries, so the missing trust anchor is the only reason
// left to fail.
TEST_F(Certificates, UntrustedCertificateFailsVerification) {
    TlsConnections connections;
    auto server_tls = server_context(*rsa_sha256);
    auto client_tls = client_context(nullptr);
    auto pair = connections.handshake(*client_tls, *server_tls, "localhost");
    ASSERT_FALSE(pair.client.has_value());
    EXPECT_EQ(pair.client.error().kind(), Error::Kind::WrapTls);
    const std::string chain = errors::chain_text(pair.client.error());
    // Only the start and end of the chain are pinned; the text between them is left free.
    EXPECT_TRUE(chain.starts_with("Unable to wrap a connection in a TLS\nCaused by:\n  -> certificate verify failed"))
        << chain;
    EXPECT_TRUE(chain.ends_with(": self-signed certificate")) << chain;
    // The client breaks off the handshake when it rejects the certificate, so the server cannot
    // complete its side either.
    EXPECT_FALSE(pair.server.has_value());
}

TEST_F(Certificates, AcceptInvalidCertsSkipsVerification) {
    TlsConnections connections;
    auto server_tls = server_context(*rsa_sha256);
    auto client_tls = client_context(nullptr);
    // Both checks would fail here, as the certificate is untrusted and the name is not in it. The
    // host name option is left at its default, so accepting invalid certificates has to waive the
    // name check as well.
    auto pair = connections.handshake(*client_tls, *server_tls, "somewhere.else",
                                      ClientTlsOptions{.accept_invalid_certs = true});
    EXPECT_TRUE(pair.client.has_value()) << chain_of(pair.client);
    EXPECT_TRUE(pair.server.has_value()) << chain_of(pair.server);
}

TEST_F(Certificates, HostNameMustMatchUnlessAllowed) {
    struct Case {
        const char* server_name;
        bool accept_invalid_hostnames;
        bool succeeds;
    };
    const Case cases[] = {
        {"localhost", false, true},      {"127.0.0.1", false, true},  {"::1", false, true},
        {"other.example", false, false}, {"127.0.0.2", false, false}, {"other.example", true, true},
    };
    auto server_tls = server_context(*rsa_sha256);
    auto client_tls = client_context(rsa_sha256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_name);
        TlsConnections connections;
        auto pair = connections.handshake(*client_tls, *server_tls, c.server_name,
                                          ClientTlsOptions{.accept_invalid_hostnames = c.accept_invalid_hostnames});
        EXPECT_EQ(pair.client.has_value(), c.succeeds) << chain_of(pair.client);
        if (!c.succeeds) {
            EXPECT_TRUE(chain_of(pair.client).ends_with("hostname mismatch") ||
                        chain_of(pair.client).ends_with("IP address mismatch"))
                << chain_of(pair.client);
        }
    }
}

TEST_F(Certificates, ServerNameIndicationFollowsTheSwitch) {
    struct Case {
        const char* server_name;
        bool use_sni;
        const char* seen;  // null: none sent
    };
    const Case cases[] = {
        {"localhost", true, "localhost"},
        {"localhost", false, nullptr},
        {"127.0.0.1", true, nullptr},  // SNI carries host names only
    };
    auto server_tls = server_context(*rsa_sha256);
    auto client_tls = client_context(rsa_sha256);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.server_name, c.use_sni));
        TlsConnections connections;
        auto pair = connections.handshake(*client_tls, *server_tls, c.server_name,
                                          ClientTlsOptions{.use_sni = c.use_sni});
        ASSERT_TRUE(pair.server.has_value()) << chain_of(pair.server);
        // The name is read from the server's end, as that shows what was really sent. std::get
        // throws if the stream is not TLS over TCP.
        auto& tls = std::get<ConnectionStream::TlsTcp>(pair.server->variant());
        // Yields null when the client sent no name. The text belongs to the TLS session, so it is
        // valid only while pair lives.
        const char* seen = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
        if (c.seen == nullptr) {
            EXPECT_EQ(seen, nullptr);
        } else {
            ASSERT_NE(seen, nullptr);
            EXPECT_STREQ(seen, c.seen);
        }
    }
}

// The client stays open after writing, so the failure has to come from the bytes themselves and
// not from the connection ending.
TEST_F(Certificates, PlainPeerFailsTheServerHandshake) {
    TlsConnections connections;
    auto server_tls = server_context(*rsa_sha256);
    auto [client, server] = connections.plain_pair();
    const auto upgraded = run(connections.io(), [&]() -> asio::awaitable<Upgraded> {
        // A PostgreSQL startup packet where a ClientHello should be.
        const std::array<unsigned char, 8> startup = {0, 0, 0, 8, 0, 3, 0, 0};
        // Eight bytes fit the socket buffer, so the write completes before anyone reads. They also
        // cover the five-byte TLS record header, whose first byte would be 22 for a handshake, so
        // OpenSSL can reject them without waiting for more.
        EXPECT_TRUE(co_await client.write_all(asio::buffer(startup)));
        co_return co_await connection::upgrade_server_tls(std::move(server), *server_tls);
    }());
    ASSERT_FALSE(upgraded.has_value());
    const auto* wrap = upgraded.error().get_if<Error::WrapTls>();
    ASSERT_NE(wrap, nullptr);
    // The source must be a TLS error, which tells a protocol failure apart from a socket failure
    // wrapped in the same kind.
    EXPECT_NE(wrap->source.as<connection::TlsError>(), nullptr) << errors::chain_text(upgraded.error());
}

TEST_F(Certificates, PeerClosingDuringTheHandshakeIsAnEarlyEof) {
    TlsConnections connections;
    auto client_tls = client_context(rsa_sha256);
    auto [client, server] = connections.plain_pair();
    // Closed before the client starts, so its ClientHello meets a socket that is already gone and
    // no server context is needed.
    server.close();
    const auto upgraded = run(connections.io(),
                              connection::upgrade_client_tls(std::move(client), *client_tls, "localhost"));
    ASSERT_FALSE(upgraded.has_value());
    const std::string chain = errors::chain_text(upgraded.error());
    // The peer's end arrives either as the end of the stream or as a reset.
    EXPECT_TRUE(chain == "Unable to wrap a connection in a TLS\nCaused by:\n  -> early eof" ||
                chain ==
                    "Unable to wrap a connection in a TLS\nCaused by:\n  -> Connection reset by peer (os error 104)")
        << chain;
}

TEST_F(Certificates, UpgradingATlsStreamIsRefused) {
    TlsConnections connections;
    auto server_tls = server_context(*rsa_sha256);
    auto client_tls = client_context(rsa_sha256);
    auto pair = connections.handshake(*client_tls, *server_tls, "localhost");
    ASSERT_TRUE(pair.client.has_value());
    // Nothing answers on the server's side this time, so the refusal has to come from the client's
    // end alone, on seeing that the stream already carries TLS.
    const auto again = run(connections.io(),
                           connection::upgrade_client_tls(std::move(*pair.client), *client_tls, "localhost"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), Error::Kind::WrapTls);
}

}  // namespace
