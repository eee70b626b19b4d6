#pragma once
// A ready set of TLS files for tests of TLS settings: a root, an
// intermediate and a leaf for localhost / 127.0.0.1, ECDSA P-256 signed with
// SHA-256, in a fresh directory, in the forms the settings accept and some
// they refuse. Making it runs `openssl` a dozen times: build it once per
// test suite.
//
//   static void SetUpTestSuite() { certificates_ = std::make_unique<testkit::TestCertificates>(); }
//   certificates_->path("chain.pem");
//
// Names: "root.pem", "inter.pem", "leaf.pem", "leaf.key", "chain.pem" (leaf,
// then intermediate), "leaf.p12" (password "secret"), "open.p12" (empty
// password), "three.pem" (root, intermediate, leaf), "root.der",
// "traditional.key", "encrypted.key" (password "x"), "other.key" (matches no
// certificate). The constructor throws when a file can't be made.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "testkit/temp_dir.hpp"

namespace testkit {

class TestCertificates {
public:
    explicit TestCertificates(std::string_view dir_prefix = "tyrn-tls-test");

    // The file of that name; any other name is a path in the directory.
    std::string path(std::string_view name) const;

private:
    TempDir dir_;
    std::map<std::string, std::filesystem::path> files_;
};

}  // namespace testkit
