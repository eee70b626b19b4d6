#include "testkit/certificates.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "testkit/command.hpp"
#include "testkit/memory_stream.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using testing::HasSubstr;
using testkit::Digest;
using testkit::KeyType;

std::string openssl_output(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto output = testkit::run_command(args);
    EXPECT_TRUE(output) << errors::chain_text(output.error());
    return output ? *output : std::string();
}

struct IdentityCase {
    const char* name;
    KeyType key_type;
    Digest digest;
    const char* signature_algorithm;  // as `openssl x509 -text` shows it
    friend void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.name; }
};

class Identities : public testing::TestWithParam<IdentityCase> {};

TEST_P(Identities, LeafIsSignedByTheCaWithTheChosenAlgorithm) {
    const IdentityCase& c = GetParam();
    auto dir = testkit::TempDir::create();
    ASSERT_TRUE(dir);
    auto identity = testkit::make_identity(dir->path(), c.key_type, c.digest);
    ASSERT_TRUE(identity) << errors::chain_text(identity.error());

    const std::string text = openssl_output({"x509", "-noout", "-text", "-in", identity->leaf.cert_pem.string()});
    EXPECT_THAT(text, HasSubstr(std::string("Signature Algorithm: ") + c.signature_algorithm));
    EXPECT_THAT(text, HasSubstr("Subject: CN = localhost"));
    EXPECT_THAT(text, HasSubstr("DNS:localhost, IP Address:127.0.0.1"));
    const std::string verified = openssl_output(
        {"verify", "-CAfile", identity->ca.cert_pem().string(), identity->leaf.cert_pem.string()});
    EXPECT_THAT(verified, HasSubstr(": OK"));
    std::string key;
    {
        std::ifstream in(identity->leaf.key_pem);
        std::getline(in, key);
    }
    EXPECT_EQ(key, "-----BEGIN PRIVATE KEY-----");  // PKCS #8
    EXPECT_EQ(std::filesystem::status(identity->leaf.key_pem).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Identities,
    testing::Values(IdentityCase{"rsa_sha256", KeyType::Rsa2048, Digest::Sha256, "sha256WithRSAEncryption"},
                    IdentityCase{"rsa_sha1", KeyType::Rsa2048, Digest::Sha1, "sha1WithRSAEncryption"},
                    IdentityCase{"ecdsa_p384_sha384", KeyType::EcdsaP384, Digest::Sha384, "ecdsa-with-SHA384"},
                    IdentityCase{"ecdsa_p256_sha512", KeyType::EcdsaP256, Digest::Sha512, "ecdsa-with-SHA512"},
                    IdentityCase{"ed25519", KeyType::Ed25519, Digest::Sha256, "ED25519"}),
    [](const auto& info) { return info.param.name; });

TEST(Certificates, WritesDerFormsAndAPasswordProtectedPkcs12Bundle) {
    auto dir = testkit::TempDir::create();
    ASSERT_TRUE(dir);
    auto ca = testkit::CertificateAuthority::create(dir->path());
    ASSERT_TRUE(ca) << errors::chain_text(ca.error());
    testkit::CertificateOptions options;
    options.common_name = "client";
    options.dns_names = {"client.test"};
    options.ip_addresses = {};
    options.der = true;
    options.pkcs12_password = "bundle-secret";
    auto leaf = ca->issue("client", options);
    ASSERT_TRUE(leaf) << errors::chain_text(leaf.error());

    EXPECT_THAT(openssl_output({"x509", "-inform", "DER", "-noout", "-subject", "-in", leaf->cert_der.string()}),
                HasSubstr("CN = client"));
    openssl_output({"pkey", "-inform", "DER", "-noout", "-in", leaf->key_der.string()});
    EXPECT_THAT(openssl_output({"pkcs12", "-in", leaf->pkcs12.string(), "-passin", "pass:bundle-secret", "-nokeys"}),
                HasSubstr("subject=CN = client"));
    auto wrong = testkit::run_command(
        {"openssl", "pkcs12", "-in", leaf->pkcs12.string(), "-passin", "pass:wrong", "-nokeys"});
    EXPECT_FALSE(wrong);
}

TEST(Command, FailureNamesTheCommandAndShowsItsOutput) {
    auto failed = testkit::run_command({"openssl", "x509", "-in", "/nonexistent/cert.pem"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), testkit::CommandError::Kind::Failed);
    EXPECT_THAT(failed.error().message(),
                HasSubstr("`openssl x509 -in /nonexistent/cert.pem` failed with exit status 1; its output:\n"));
    EXPECT_THAT(failed.error().output(), HasSubstr("/nonexistent/cert.pem"));

    auto missing = testkit::run_command({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), testkit::CommandError::Kind::Spawn);
    EXPECT_EQ(errors::chain_text(missing.error()),
              "could not start `/nonexistent/program`\nCaused by:\n  -> No such file or directory (os error 2)");
}

// The certificates work for TLS: a handshake over a memory pair, the client
// verifying the server's chain against the CA and the host name.
class TlsOverMemoryPair : public testing::TestWithParam<KeyType> {};

TEST_P(TlsOverMemoryPair, HandshakeVerifiesTheServer) {
    auto dir = testkit::TempDir::create();
    ASSERT_TRUE(dir);
    auto identity = testkit::make_identity(dir->path(), GetParam(), Digest::Sha256);
    ASSERT_TRUE(identity) << errors::chain_text(identity.error());

    ssl::context server_context(ssl::context::tls_server);
    server_context.use_certificate_chain_file(identity->leaf.chain_pem.string());
    server_context.use_private_key_file(identity->leaf.key_pem.string(), ssl::context::pem);
    ssl::context client_context(ssl::context::tls_client);
    client_context.load_verify_file(identity->ca.cert_pem().string());
    client_context.set_verify_mode(ssl::verify_peer);

    asio::io_context io;
    auto [client_end, server_end] = testkit::MemoryStream::make_pair(io.get_executor());
    ssl::stream<testkit::MemoryStream> client(std::move(client_end), client_context);
    ssl::stream<testkit::MemoryStream> server(std::move(server_end), server_context);
    client.set_verify_callback(ssl::host_name_verification("localhost"));

    std::string received(5, '\0');
    int finished = 0;
    std::exception_ptr failure;
    auto done = [&](std::exception_ptr e) {
        if (e) {
            failure = e;
        }
        ++finished;
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await server.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            co_await asio::async_read(server, asio::buffer(received), asio::use_awaitable);
        },
        done);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await client.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_await asio::async_write(client, asio::buffer(std::string_view("hello")), asio::use_awaitable);
        },
        done);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(finished, 2);
    if (failure) {
        std::rethrow_exception(failure);
    }
    EXPECT_EQ(received, "hello");
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, TlsOverMemoryPair,
                         testing::Values(KeyType::Rsa2048, KeyType::EcdsaP384, KeyType::Ed25519),
                         [](const auto& info) -> std::string {
                             switch (info.param) {
                                 case KeyType::Rsa2048: return "rsa";
                                 case KeyType::EcdsaP256: return "ecdsa_p256";
                                 case KeyType::EcdsaP384: return "ecdsa_p384";
                                 case KeyType::Ed25519: return "ed25519";
                             }
                             return "key";
                         });

}  // namespace
