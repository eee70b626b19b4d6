/*
 * Runs `reload_config` on files written to a temporary directory and checks what a pass gives: on
 * success one message for the incoming side and one with the pool's settings, on failure an error
 * chain. A test calls `write_file` first and then `reload`, which runs a single pass on a fresh
 * runtime. The log capture lives as long as the fixture, so line counts cover all the passes that
 * a test makes.
 */
#include "tyrn/startup/reload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "testkit/temp_dir.hpp"

namespace tyrn::startup {
namespace {

using namespace std::chrono_literals;

const std::string header_text =
    "listening_address: '127.0.0.1:6432'\n"
    "server:\n  address: {Tcp: 'db:5432'}\n  connections:\n";

class Reload : public testing::Test {
protected:
    void SetUp() override {
        dir_.emplace(testkit::TempDir::create("tyrn-reload").value());
        path_ = (*dir_ / "tyrn.yaml").string();
    }

    // The stream is a temporary, so the text is flushed and the file closed at the end of the
    // statement, before a reload can read it. A second call replaces the earlier content.
    void write_file(const std::string& text) { std::ofstream(path_) << text; }

    errors::Result<ReloadMessages, errors::BoxedError> reload() {
        runtime::Runtime rt(1);
        // The lambda only makes the awaitable. It reads `path_` through `this`, which outlives the
        // run because `block_on` waits for the result.
        auto pass = [this] { return reload_config(path_); };
        auto joined = rt.block_on(std::move(pass));
        rt.shutdown(1s);
        // Two results are nested here: the outer one tells whether the task ran to its end, the
        // inner one is the pass's own success or error.
        return std::move(joined.value());
    }

    std::size_t lines_with(const std::string& text) const { return log_.count_containing(text); }

    // The level has to let Info lines through, since the tests count the "Reloaded configuration
    // file" line.
    logging::LogCapture log_{logging::Level::Info};
    // Empty until `SetUp` creates the directory; `path_` is derived from it and is usable only
    // after that.
    std::optional<testkit::TempDir> dir_;
    std::string path_;
};

TEST_F(Reload, ValidFileGivesBothMessages) {
    write_file(header_text + "    - {username: u, password: p, backends: {initial: 1, min: 1, max: 2}}\n" +
               "relay_mode: LoadBalancer\n");
    auto pass = reload();
    ASSERT_TRUE(pass) << errors::chain_text(pass.error());
    EXPECT_EQ(pass->incoming.listening_address, config::ListeningAddress(config::TcpListen{"127.0.0.1:6432"}));
    EXPECT_FALSE(pass->incoming.tls);
    // The entry names no database, so it is looked up with the user name in both places.
    EXPECT_TRUE(auth_users::has_user_database(*pass->incoming.user_databases, "u", "u"));
    EXPECT_TRUE(auth_users::find_auth_entry(*pass->incoming.auth_users, "u", "u"));
    EXPECT_EQ(pass->settings.server.connections.size(), 1u);
    // No `tls_client` is given anywhere in the file, so no entry has a connector of its own.
    EXPECT_TRUE(pass->settings.tls.per_connection.empty());
    EXPECT_TRUE(pass->settings.load_balancer);
    EXPECT_EQ(lines_with("[INFO] [tyrn] Reloaded configuration file " + path_), 1u);
}

// An entry's own connector is keyed by its user name and database, the user
// name standing in for an absent database: the key the pool finds its record by.
TEST_F(Reload, EntryConnectorsAreKeyedByUserAndDatabase) {
    const std::string backends = "backends: {initial: 0, min: 0, max: 1}";
    write_file(header_text + "    - {username: u, password: p, " + backends + ", tls_client: {only_tls: true}}\n" +
               "    - {username: v, password: p, database: d, " + backends + ", tls_client: {no_tls: true}}\n" +
               "    - {username: w, password: p, " + backends + "}\n");
    auto pass = reload();
    ASSERT_TRUE(pass) << errors::chain_text(pass.error());
    const auto& tls = pass->settings.tls;
    // w has no `tls_client` and adds no record; only u and v do.
    EXPECT_EQ(tls.per_connection.size(), 2u);
    const auto& entries = pass->settings.server.connections;
    EXPECT_TRUE(tls.per_connection.contains({"u", "u"}));
    EXPECT_TRUE(tls.connector_for(entries[0]).only_tls);
    EXPECT_TRUE(tls.connector_for(entries[1]).no_tls);
    EXPECT_FALSE(tls.connector_for(entries[2]).only_tls);
    // With no record for w, `connector_for` falls back to the global connector, which shows in the
    // shared context.
    EXPECT_EQ(tls.connector_for(entries[2]).context, tls.global.context);
}

struct TlsFailure {
    const char* name;
    std::string entries;  // connection entries, then more of `server`
    std::string chain;    // the pass's error chain
};

// A connector that can't be built ends the pass: the global one with its own
// error, an entry's with the key it would have had (the user name standing
// in for an absent database).
TEST_F(Reload, ConnectorThatCannotBeBuiltIsReported) {
    // This file is never created, so opening it fails with os error 2.
    const std::string missing = (*dir_ / "missing.pem").string();
    const std::string roots = "tls_client: {root_certificates: [{PEM: " + missing + "}]}";
    const std::string entry = "    - {username: u, password: p, backends: {initial: 0, min: 0, max: 1}}\n";
    // The lower end of the chain is the same in both cases. An entry's connector puts one more
    // level on top, which moves "Failed to add root certificates" from the head into the causes.
    const std::string causes = "  -> Unable to load an X509 certificate at " + missing +
                               "\n  -> No such file or directory (os error 2)";
    // The place of `tls_client` decides whose it is: indented by two spaces it stands beside
    // `connections` and is the global one, inside the braces it belongs to v.
    const std::vector<TlsFailure> cases = {
        {"global", entry + "  " + roots + "\n", "Failed to add root certificates\nCaused by:\n" + causes},
        {"entry without database",
         entry + "    - {username: v, password: p, backends: {initial: 0, min: 0, max: 1}, " + roots + "}\n",
         "Setting up TLS for connection user v, db v\nCaused by:\n  -> Failed to add root certificates\n" + causes},
    };
    for (const auto& c : cases) {
        write_file(header_text + c.entries);
        auto pass = reload();
        ASSERT_FALSE(pass) << c.name;
        EXPECT_EQ(errors::chain_text(pass.error()), c.chain) << c.name;
    }
    // Counted over both passes: a pass that fails must not report a reload.
    EXPECT_EQ(lines_with("Reloaded configuration file"), 0u);
}

TEST_F(Reload, EntryFailingTheConsistencyCheckIsRefused) {
    write_file(header_text + "    - {username: u, password: p, backends: {initial: 1, min: 1, max: 2}}\n" +
               "    - {username: bob, password: p, backends: {initial: 5, min: 1, max: 2}}\n");
    auto pass = reload();
    ASSERT_FALSE(pass);
    // bob's initial 5 exceeds the maximum 2. The text says `db None`: an absent database is shown
    // as absent here, while the connector keys put the user name in its place.
    EXPECT_EQ(errors::chain_text(pass.error()),
              "Configuration file " + path_ +
                  " is inconsistent\nCaused by:\n"
                  "  -> Server configuration is inconsistent\n"
                  "  -> A connection (user \"bob\", db None) is misconfigured\n"
                  "  -> The initial amount of connection (5) is greater than the maximum (2)");
    EXPECT_EQ(lines_with("Reloaded configuration file"), 0u);
}

TEST_F(Reload, UnreadableFileNamesThePath) {
    write_file("server: [unbalanced\n");
    auto pass = reload();
    ASSERT_FALSE(pass);
    // Broken YAML and an absent file share this outermost message. Only that level is compared, so
    // the causes below it may differ.
    EXPECT_EQ(pass.error().message(), "Can't load configuration file " + path_);
    std::filesystem::remove(path_);
    auto missing = reload();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Can't load configuration file " + path_);
}

TEST_F(Reload, WarnsOnceAboutEntriesWithoutAuthentication) {
    write_file(header_text + "    - {username: open, backends: {initial: 1, min: 1, max: 2}}\n");
    auto pass = reload();
    ASSERT_TRUE(pass) << errors::chain_text(pass.error());
    // The log holds a single pass, so a check that ran twice within it would give 2.
    EXPECT_EQ(lines_with("has no password and no client_auth"), 1u);
}

}  // namespace
}  // namespace tyrn::startup
