// The shared TLS files of the TLS settings' tests.
#include "testkit/test_certificates.hpp"

#include "testkit/certificates.hpp"
#include "testkit/require.hpp"

namespace testkit {

TestCertificates::TestCertificates(std::string_view dir_prefix) : dir_(require(TempDir::create(dir_prefix))) {
    CertificateOptions leaf_options;
    leaf_options.pkcs12_password = "secret";
    const auto chain = require(make_chain_identity(dir_.path(), KeyType::EcdsaP256, Digest::Sha256, leaf_options,
                                                   "tyrn-test-root", "tyrn-test-intermediate"));
    const CertificateFiles& leaf = chain.leaf;
    files_ = {{"root.pem", chain.root.cert_pem()}, {"inter.pem", chain.intermediate.cert_pem()},
              {"leaf.pem", leaf.cert_pem},         {"leaf.key", leaf.key_pem},
              {"chain.pem", leaf.chain_pem},       {"leaf.p12", leaf.pkcs12}};
    require(concatenate_files(path("three.pem"), {path("root.pem"), path("inter.pem"), leaf.cert_pem}));
    require(write_der_certificate(path("root.pem"), path("root.der")));
    require(chain.intermediate.write_pkcs12(leaf, "leaf", "", path("open.p12")));
    require(write_traditional_key(leaf.key_pem, path("traditional.key")));
    require(write_encrypted_key(leaf.key_pem, "x", path("encrypted.key")));
    require(write_private_key(path("other.key"), KeyType::EcdsaP256));
}

std::string TestCertificates::path(std::string_view name) const {
    const auto made = files_.find(std::string(name));
    return made != files_.end() ? made->second.string() : (dir_ / name).string();
}

}  // namespace testkit
