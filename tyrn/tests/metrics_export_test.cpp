// Runs the built `tyrn` with `collector_address` against the test kit's
// stand-in collector: what reaches the collector from a running pooler.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "testkit/child_process.hpp"
#include "testkit/ports.hpp"
#include "testkit/postgres_env.hpp"
#include "testkit/require.hpp"
#include "testkit/stand_in_collector.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

class MetricsExport : public testing::Test {
protected:
    // Without `pg`, a server that is never connected to (no backends wanted).
    std::string config_text(const std::string& collector, const testkit::PostgresEnv* pg = nullptr) const {
        std::string text = "control_address: '127.0.0.1:" + std::to_string(control_port_) + "'\n" +
                           "listening_address: '127.0.0.1:" + std::to_string(listen_port_) + "'\n" +
                           "arena: {chunk_size: '1 KB', chunks_count: 4}\n" + "log_output: !file " +
                           (dir_ / "tyrn.log").string() + "\n" + "collector_address: '" + collector + "'\n";
        if (pg == nullptr) {
            return text + "server:\n  address: {Tcp: 'localhost:5432'}\n  connections:\n"
                          "    - {username: alice, password: secret, backends: {initial: 0, min: 0, max: 2}}\n";
        }
        return text + "server:\n  address: {Tcp: '" + pg->host + ":" + std::to_string(pg->port) +
               "'}\n  connections:\n    - username: " + pg->user_scram + "\n      password: " + pg->password +
               "\n      database: " + pg->database + "\n      backends: {initial: 2, min: 2, max: 4}\n";
    }

    std::string log() const {
        std::ifstream in(dir_ / "tyrn.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool wait_logged(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-metrics"));
    std::uint16_t control_port_ = testkit::free_loopback_port();
    std::uint16_t listen_port_ = testkit::free_loopback_port();
};

bool has_sample_of(testkit::StandInCollector& collector, std::uint64_t id, std::uint64_t kind) {
    for (const auto& sample : collector.samples()) {
        if (sample.id == id && sample.kind == kind) return true;
    }
    return false;
}

std::optional<testkit::RecordedMeta> in_use_meta(testkit::StandInCollector& collector) {
    for (auto& meta : collector.metas()) {
        if (meta.name.starts_with("127_0_0_1:") && meta.name.ends_with(".in_use")) return meta;
    }
    return std::nullopt;
}

TEST_F(MetricsExport, StartUpHandsTheAddressToTheProducerAndTheArenaAnnouncesItsQueue) {
    auto collector = testkit::require(testkit::StandInCollector::start((dir_ / "collector.sock").string(), dir_.path()));
    std::ofstream(dir_ / "tyrn.yaml") << config_text(collector.address());
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));

    ASSERT_TRUE(collector.wait_for([](auto& c) { return c.meta_named("async-fixed-arena.queue").has_value(); }, 20s))
        << tyrn.err();
    EXPECT_EQ(collector.meta_named("async-fixed-arena.queue")->id, 0x20c46e38b2a99775ULL);

    // At the end the thread's connection goes with it.
    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
    EXPECT_TRUE(collector.wait_for([](auto& c) { return c.count("closed") >= 1; }));
}

TEST_F(MetricsExport, AnAbsentCollectorDoesNotKeepThePoolerFromStarting) {
    std::ofstream(dir_ / "tyrn.yaml") << config_text("@tyrn-test-absent-collector");
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));
    EXPECT_TRUE(wait_logged("[WARN] [metrics_collector::helper] Failed to open a metrics sender (attempt 1): Domain "
                            "socket initialization error"))
        << log();
    EXPECT_FALSE(tyrn.try_wait().has_value()) << tyrn.err();
    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
}

TEST_F(MetricsExport, ThePoolsGaugesReachTheCollectorAndAReloadMovesThemToTheNewOne) {
    testkit::PostgresEnv pg;
    TYRN_REQUIRE_POSTGRES(pg);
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
    EXPECT_TRUE(second.wait_for([](auto& c) { return has_sample_of(c, 0x31448a012fde5917ULL, 1); }, 20s)) << log();

    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
}

}  // namespace
