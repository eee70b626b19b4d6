// Runs the built `tyrn` with `collector_address` against the test kit's
// stand-in collector: what reaches the collector from a running pooler.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <vector>
#include <string>
#include <thread>

#include "metrics_collector/metric_id.hpp"
#include "testkit/child_process.hpp"
#include "testkit/command.hpp"
#include "testkit/files.hpp"
#include "testkit/ports.hpp"
#include "testkit/postgres_env.hpp"
#include "testkit/require.hpp"
#include "testkit/stand_in_collector.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Each test writes tyrn.yaml into its own directory, starts the built binary there and watches it
// from outside, through the collector, the log file and the exit status. Writing the configuration
// must come before the start, and a reload rewrites the same file before the signal is sent.
class MetricsExport : public testing::Test {
protected:
    // Without `pg`, a server that is never connected to (no backends wanted).
    std::string config_text(const std::string& collector, const testkit::PostgresEnv* pg = nullptr) const {
        // Everything variable comes from the fixture's members, so a second call with another
        // collector gives a configuration that differs in that address alone. That is what a
        // reload test needs.
        std::string text = "control_address: '127.0.0.1:" + std::to_string(control_port_) + "'\n" +
                           "listening_address: '127.0.0.1:" + std::to_string(listen_port_) + "'\n" +
                           "arena: {chunk_size: '64 KB', chunks_count: 64}\n" + "log_output: !file " +
                           (dir_ / "tyrn.log").string() + "\n" + "collector_address: '" + collector + "'\n";
        // With initial and min at 0 no connection is opened unless a client asks for one, so the
        // address of the server need not lead anywhere.
        if (pg == nullptr) {
            return text +
                   "server:\n  address: {Tcp: 'localhost:5432'}\n  connections:\n"
                   "    - {username: alice, password: secret, backends: {initial: 0, min: 0, max: 2}}\n";
        }
        // The max of 4 is the bound that the pgbench test checks the in-use gauge against, so the
        // two belong together. Clients log in by trust, which is why pgbench is given no password.
        return text + "worker_threads: 4\nserver:\n  address: {Tcp: '" + pg->host + ":" + std::to_string(pg->port) +
               "'}\n  tls_client:\n    root_certificates:\n      - PEM: \"" + pg->ca_path +
               "\"\n  connections:\n    - username: " + pg->user_trust + "\n      password: " + pg->password +
               "\n      database: " + pg->database + "\n      backends: {initial: 2, min: 2, max: 4}\n" +
               "      client_auth: {method: trust, password: unused}\n";
    }

    std::string log() const { return testkit::read_file(dir_ / "tyrn.log"); }

    // Reads the whole log again on each poll, so a line written before the call is found as well.
    // Text that a test expects twice cannot be told apart this way.
    bool wait_logged(const std::string& text) const {
        return testkit::wait_for([&] { return log().find(text) != std::string::npos; }, 20s);
    }

    // Until tyrn accepts connections on its listening address.
    bool wait_listening() const {
        return testkit::wait_for([&] { return testkit::loopback_accepts(listen_port_); }, 20s);
    }

    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-metrics"));
    std::uint16_t control_port_ = testkit::free_loopback_port();
    std::uint16_t listen_port_ = testkit::free_loopback_port();
};

// Gives the values in the order in which the collector lists its samples. Kind is part of the
// match; the tests below use 1 for gauges and 4 for durations.
std::vector<std::uint64_t> values_of(testkit::StandInCollector& collector, std::uint64_t id, std::uint64_t kind) {
    std::vector<std::uint64_t> values;
    for (const auto& sample : collector.samples()) {
        if (sample.id == id && sample.kind == kind) values.push_back(sample.value);
    }
    return values;
}

// `pgbench -n` with a script of one SELECT through tyrn for `seconds`: needs
// no tables, so it leaves the shared server as it was. Gives its report.
std::string run_pgbench(const testkit::PostgresEnv& pg, const std::filesystem::path& dir, std::uint16_t port,
                        int seconds) {
    // The temporary stream is closed at the end of this statement, so the script is completely on
    // disk before pgbench opens it.
    std::ofstream(dir / "select.sql") << "SELECT 1;\n";
    // `timeout` ends a hung run after 120 s and kills it 5 s later if needed. Eight clients on two
    // threads meet at most four backends, so they have to share and wait for them.
    return testkit::require(testkit::run_command({"timeout",
                                                  "-k",
                                                  "5",
                                                  "120",
                                                  pg.bin_dir + "/pgbench",
                                                  "-n",
                                                  "-f",
                                                  (dir / "select.sql").string(),
                                                  "-c",
                                                  "8",
                                                  "-j",
                                                  "2",
                                                  "-T",
                                                  std::to_string(seconds),
                                                  "-h",
                                                  "127.0.0.1",
                                                  "-p",
                                                  std::to_string(port),
                                                  "-U",
                                                  pg.user_trust,
                                                  pg.database}));
}

std::uint64_t processed_of(const std::string& report) {
    std::smatch processed;
    // From "number of transactions actually processed: 1234" this takes 1234. A report without
    // such a line gives 0, which the callers' lower bounds then reject.
    if (!std::regex_search(report, processed, std::regex("actually processed: (\\d+)"))) return 0;
    return std::stoull(processed[1].str());
}

std::uint64_t metrics_collector_id(std::string_view name) { return metrics_collector::metric_id_hash(name); }

bool has_sample_of(testkit::StandInCollector& collector, std::uint64_t id, std::uint64_t kind) {
    for (const auto& sample : collector.samples()) {
        if (sample.id == id && sample.kind == kind) return true;
    }
    return false;
}

std::optional<testkit::RecordedMeta> in_use_meta(testkit::StandInCollector& collector) {
    for (auto& meta : collector.metas()) {
        // Matched by its beginning and end because the port in between depends on the server. The
        // dots of the host address appear as underscores in the name.
        if (meta.name.starts_with("127_0_0_1:") && meta.name.ends_with(".in_use")) return meta;
    }
    return std::nullopt;
}

TEST_F(MetricsExport, StartUpHandsTheAddressToTheProducerAndTheArenaAnnouncesItsQueue) {
    auto collector = testkit::require(
        testkit::StandInCollector::start((dir_ / "collector.sock").string(), dir_.path()));
    std::ofstream(dir_ / "tyrn.yaml") << config_text(collector.address());
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));

    ASSERT_TRUE(collector.wait_for([](auto& c) { return c.meta_named("async-fixed-arena.queue").has_value(); }, 20s))
        << tyrn.err();
    // The id is written out instead of computed, so a change to the hash or to the name is noticed
    // here. Computing it with the same function would hide the first.
    EXPECT_EQ(collector.meta_named("async-fixed-arena.queue")->id, 0x20c46e38b2a99775ULL);

    // At the end the thread's connection goes with it.
    tyrn.signal(SIGINT);
    // SIGINT has to lead to an orderly exit: a process ended by the signal itself would not give
    // status 0.
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
    EXPECT_TRUE(collector.wait_for([](auto& c) { return c.count("closed") >= 1; }));
}

TEST_F(MetricsExport, AnAbsentCollectorDoesNotKeepThePoolerFromStarting) {
    std::ofstream(dir_ / "tyrn.yaml") << config_text("@tyrn-test-absent-collector");
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));
    EXPECT_TRUE(
        wait_logged("[WARN] [metrics_collector::helper] Failed to open a metrics sender (attempt 1): Domain "
                    "socket initialization error"))
        << log();
    // No exit status means that the process is still running. This must be asked before the signal
    // below, which ends it in any case.
    EXPECT_FALSE(tyrn.try_wait().has_value()) << tyrn.err();
    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
}

TEST_F(MetricsExport, ThePoolsGaugesReachTheCollectorAndAReloadMovesThemAndTheirNamesToTheNewOne) {
    testkit::PostgresEnv pg;
    TYRN_REQUIRE_POSTGRES(pg);
    // Both collectors listen from the beginning, so the second is ready when the reload names it
    // and whatever it receives can only have come after that.
    auto first = testkit::require(testkit::StandInCollector::start((dir_ / "first.sock").string(), dir_.path()));
    auto second = testkit::require(testkit::StandInCollector::start((dir_ / "second.sock").string(), dir_.path()));
    std::ofstream(dir_ / "tyrn.yaml") << config_text(first.address(), &pg);
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));

    // Each server announces its in-use gauge and sets it to 0; the pool announces its queue.
    ASSERT_TRUE(first.wait_for([](auto& c) { return in_use_meta(c) && c.meta_named("tyrn.queue"); }, 20s)) << log();
    const std::uint64_t in_use = in_use_meta(first)->id;
    EXPECT_TRUE(first.wait_for([&](auto& c) { return has_sample_of(c, in_use, 1); }));
    EXPECT_EQ(first.meta_named("tyrn.queue")->id, 0x31448a012fde5917ULL);

    // After the reload every thread moves to the new address on its next
    // write: the pool's tick sets the queue gauge at least every 15 seconds.
    std::ofstream(dir_ / "tyrn.yaml", std::ios::trunc) << config_text(second.address(), &pg);
    tyrn.signal(SIGUSR1);
    ASSERT_TRUE(wait_logged("[INFO] [tyrn] Reloaded configuration file tyrn.yaml\n")) << log();
    // The wait of 20 s is longer than the 15 s between two ticks of the pool. A shorter one could
    // end before the first write that moves the thread.
    EXPECT_TRUE(second.wait_for([](auto& c) { return has_sample_of(c, 0x31448a012fde5917ULL, 1); }, 20s)) << log();
    // The names registered at start-up reach the new collector as well, so
    // that it can name what it receives.
    EXPECT_TRUE(second.wait_for(
        [](auto& c) { return c.meta_named("tyrn.queue") && in_use_meta(c) && c.meta_named("async-fixed-arena.queue"); },
        20s))
        << log();
    EXPECT_EQ(in_use_meta(second)->name, in_use_meta(first)->name);

    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
}

TEST_F(MetricsExport, UnderPgbenchTheCollectorSeesObtainDurationsAndTheGauges) {
    testkit::PostgresEnv pg;
    TYRN_REQUIRE_POSTGRES(pg);
    auto collector = testkit::require(
        testkit::StandInCollector::start((dir_ / "collector.sock").string(), dir_.path()));
    std::ofstream(dir_ / "tyrn.yaml") << config_text(collector.address(), &pg);
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));
    ASSERT_TRUE(collector.wait_for([](auto& c) { return in_use_meta(c).has_value(); }, 20s)) << log();
    ASSERT_TRUE(wait_listening()) << log() << tyrn.err();

    const std::string report = run_pgbench(pg, dir_.path(), listen_port_, 3);
    EXPECT_NE(report.find("number of failed transactions: 0"), std::string::npos) << report;
    const std::uint64_t processed = processed_of(report);
    // Guards the wait below: with 0 transactions its comparison would hold without a single
    // duration sample.
    ASSERT_GT(processed, 0U) << report;

    // Every relay announces the obtain metrics; each obtained backend is one
    // duration sample, well below the client's wait limit.
    const std::uint64_t obtain = metrics_collector_id("tyrn.obtain_backend");
    // Samples arrive independently of pgbench's end, so the count is polled. It is a lower bound,
    // since there may be more obtained backends than transactions in the report.
    ASSERT_TRUE(collector.wait_for([&](auto& c) {
        return c.meta_named("tyrn.obtain_backend") && values_of(c, obtain, 4).size() >= processed;
    })) << values_of(collector, obtain, 4).size()
        << " durations for " << processed << " transactions";
    EXPECT_EQ(collector.meta_named("tyrn.obtain_backend")->id, obtain);
    EXPECT_TRUE(collector.meta_named("tyrn.obtain_backend_failed").has_value());
    for (const std::uint64_t nanoseconds : values_of(collector, obtain, 4)) {
        ASSERT_GT(nanoseconds, 0U);
        // The samples are in nanoseconds, which makes this limit 30 s.
        ASSERT_LT(nanoseconds, 30'000'000'000ULL);
    }
    // The in-use gauge of the server went up under load and never beyond `max`.
    const auto in_use = values_of(collector, in_use_meta(collector)->id, 1);
    EXPECT_GT(*std::max_element(in_use.begin(), in_use.end()), 0U);
    // The gauge's peak must lie between 1 and the configured max of 4, even though eight clients
    // were asking for backends at the same time.
    EXPECT_LE(*std::max_element(in_use.begin(), in_use.end()), 4U);
    // Nothing failed to obtain a backend.
    EXPECT_TRUE(values_of(collector, metrics_collector_id("tyrn.obtain_backend_failed"), 0).empty());

    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
}

TEST_F(MetricsExport, ACollectorThatStopsReadingDoesNotStallTheRelay) {
    testkit::PostgresEnv pg;
    TYRN_REQUIRE_POSTGRES(pg);
    auto collector = testkit::require(testkit::StandInCollector::start((dir_ / "collector.sock").string(), dir_.path(),
                                                                       {"--stop-reading", "--length", "64"}));
    std::ofstream(dir_ / "tyrn.yaml") << config_text(collector.address(), &pg);
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));
    ASSERT_TRUE(wait_listening()) << log() << tyrn.err();

    // The ring fills at once and later samples are dropped; every client is
    // still served for the whole run. (How fast, with and without such a
    // collector, is for a benchmark to say.)
    const std::string report = run_pgbench(pg, dir_.path(), listen_port_, 3);
    EXPECT_NE(report.find("number of failed transactions: 0"), std::string::npos) << report;
    // More transactions than the length of 64 given above, so the run went on well after the ring
    // was full.
    EXPECT_GT(processed_of(report), 64U) << report;
    // The collector is stopped before its overflow count is read. At least one overflow proves
    // that the ring really filled and that the relay was tested under that condition.
    collector.stop();
    EXPECT_GE(collector.count("overflow"), 1U);

    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
}

}  // namespace
