/*
 * Checks how a CA bundle file and a certificate directory are located: from SSL_CERT_FILE and
 * SSL_CERT_DIR first, then from a list of directories. The fixture creates real files under a
 * scratch root and hands the probe a map as its environment, so those results do not depend on the
 * host. The last two tests look at the built-in list and the process-wide result instead.
 */
#include "servers_pool/config/tls_trusted_locations.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace servers_pool::config::tls;

// A scratch tree standing in for the system's certificate directories.
class TrustedLocationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tyrn-tls-locations-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            // Throwing keeps the test body from running with an empty root_, where its files would
            // land in the working directory.
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string make_file(const std::string& relative) {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the file exists when the
        // path is returned.
        std::ofstream(path) << "x";
        return path.string();
    }
    std::string make_dir(const std::string& relative) {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path);
        return path.string();
    }
    // Creates nothing, so it also serves for paths that must be missing.
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    TrustedLocations probe(const std::map<std::string, std::string>& environment,
                           const std::vector<std::string>& directories) {
        // The views point into `directories`, which outlives the call.
        std::vector<std::string_view> views(directories.begin(), directories.end());
        return probe_trusted_locations(
            [&](std::string_view name) -> std::optional<std::string> {
                const auto it = environment.find(std::string(name));
                return it != environment.end() ? std::optional<std::string>(it->second) : std::nullopt;
            },
            views);
    }

    std::filesystem::path root_;
};

TEST_F(TrustedLocationsTest, EnvironmentPathsThatExistWinOverTheSystemDirectories) {
    const std::string bundle = make_file("env/bundle.pem");
    const std::string dir = make_dir("env/hashed");
    make_file("sys/cert.pem");
    make_dir("sys/certs");
    const auto found = probe({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", dir}}, {at("sys")});
    EXPECT_EQ(found, (TrustedLocations{bundle, dir}));
}

TEST_F(TrustedLocationsTest, EnvironmentPathsThatDoNotExistAreIgnored) {
    const std::string bundle = make_file("sys/cert.pem");
    const std::string dir = make_dir("sys/certs");
    const auto found = probe({{"SSL_CERT_FILE", at("env/none.pem")}, {"SSL_CERT_DIR", at("env/none")}}, {at("sys")});
    EXPECT_EQ(found, (TrustedLocations{bundle, dir}));
}

TEST_F(TrustedLocationsTest, OneVariableSetLeavesTheOtherToTheProbe) {
    const std::string bundle = make_file("env/bundle.pem");
    make_file("sys/cert.pem");
    const std::string dir = make_dir("sys/certs");
    // The two results are settled separately: the bundle comes from the environment, the directory
    // from the list.
    EXPECT_EQ(probe({{"SSL_CERT_FILE", bundle}}, {at("sys")}), (TrustedLocations{bundle, dir}));
}

TEST_F(TrustedLocationsTest, DirectoriesAreTriedInOrderUntilBothAreKnown) {
    // The first directory has only a bundle; a later one has the directory.
    const std::string bundle = make_file("a/ca-bundle.pem");
    // Must not replace the bundle already found in `a`.
    make_file("b/cert.pem");
    const std::string dir = make_dir("b/certs");
    make_dir("c/certs");
    const auto found = probe({}, {at("missing"), at("a"), at("b"), at("c")});
    EXPECT_EQ(found, (TrustedLocations{bundle, dir}));
}

TEST_F(TrustedLocationsTest, BundleNamesAreTriedInTheirOrder) {
    make_file("sys/certs/ca-certificates.crt");
    const std::string bundle = make_file("sys/ca-certificates.crt");
    make_file("sys/tls-ca-bundle.pem");
    // Making the nested file also created sys/certs, so only cert_file is compared.
    EXPECT_EQ(probe({}, {at("sys")}).cert_file, bundle);
}

TEST_F(TrustedLocationsTest, NothingFoundGivesNeither) {
    make_dir("empty");
    EXPECT_EQ(probe({}, {at("empty"), at("missing")}), TrustedLocations{});
}

TEST(TrustedLocations, SystemDirectoriesAreTheUsualOnes) {
    const auto dirs = system_certificate_directories();
    // Fatal, because the indexing below needs the entries to exist.
    ASSERT_EQ(dirs.size(), 14U);
    EXPECT_EQ(dirs.front(), "/var/ssl");
    EXPECT_EQ(dirs[6], "/usr/lib/ssl");
    EXPECT_EQ(dirs.back(), "/opt/etc/ssl");
}

TEST(TrustedLocations, ProcessProbeIsDoneOnce) {
    const TrustedLocations& first = trusted_locations();
    // Addresses are compared because two separate probes could also give equal values.
    EXPECT_EQ(&first, &trusted_locations());
}

}  // namespace
