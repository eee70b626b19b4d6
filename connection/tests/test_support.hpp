#pragma once
// Running coroutines to completion on a test's own io_context, temporary
// directories, and certificates made by the test kit.

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "connection/address.hpp"
#include "errors/error_chain.hpp"
#include "testkit/certificates.hpp"
#include "testkit/run.hpp"

namespace connection {

// Addresses in test failures show as text.
inline void PrintTo(const ConnectionAddress& address, std::ostream* out) { *out << address.debug_string(); }

}  // namespace connection

namespace connection_test {

using testkit::run;

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "connection-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A self-signed certificate for CN localhost (SAN DNS:localhost, IP:127.0.0.1,
// IP:::1) with its key, and the digest that channel binding must give for it.
struct Certificate {
    std::string cert_path;
    std::string key_path;
    // Digest of the DER form by the binding digest, or empty.
    std::vector<std::uint8_t> end_point_digest;
};

// `binding_digest`: what channel binding must hash with ("sha256", "sha384"),
// or empty for none.
inline Certificate make_certificate(const TempDir& dir, const std::string& name, testkit::KeyType key_type,
                                    testkit::Digest signature_digest, const std::string& binding_digest) {
    testkit::CertificateOptions options;
    options.ip_addresses = {"127.0.0.1", "::1"};
    options.key_type = key_type;
    options.digest = signature_digest;
    options.der = true;
    auto files = testkit::make_self_signed(dir.path(), name, options);
    if (!files) {
        throw std::runtime_error(errors::chain_text(files.error()));
    }
    Certificate certificate{files->cert_pem.string(), files->key_pem.string(), {}};
    if (!binding_digest.empty()) {
        std::ifstream in(files->cert_der, std::ios::binary);
        const std::string der{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        certificate.end_point_digest.resize(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        EVP_Digest(der.data(), der.size(), certificate.end_point_digest.data(), &length,
                   EVP_get_digestbyname(binding_digest.c_str()), nullptr);
        certificate.end_point_digest.resize(length);
    }
    return certificate;
}

}  // namespace connection_test
