// Runs the built `tyrn` with `collector_address` against the test kit's
// stand-in collector: what reaches the collector from a running pooler.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/child_process.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"
#include "testkit/stand_in_collector.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

class MetricsExport : public testing::Test {
protected:
    std::string config_text(const std::string& collector) const {
        return "control_address: '127.0.0.1:" + std::to_string(testkit::free_loopback_port()) + "'\n" +
               "listening_address: '127.0.0.1:" + std::to_string(testkit::free_loopback_port()) + "'\n" +
               "arena: {chunk_size: '1 KB', chunks_count: 4}\n" + "log_output: !file " +
               (dir_ / "tyrn.log").string() + "\n" + "collector_address: '" + collector + "'\n" +
               "server:\n  address: {Tcp: 'localhost:5432'}\n  connections:\n"
               "    - {username: alice, password: secret, backends: {initial: 0, min: 0, max: 2}}\n";
    }

    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-metrics"));
};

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
    const auto log = [&] {
        std::ifstream in(dir_ / "tyrn.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (log().find("Failed to open a metrics sender (attempt 1)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(log().find("[WARN] [metrics_collector::helper] Failed to open a metrics sender (attempt 1): Domain "
                         "socket initialization error"),
              std::string::npos)
        << log();
    EXPECT_FALSE(tyrn.try_wait().has_value()) << tyrn.err();
    tyrn.signal(SIGINT);
    EXPECT_EQ(tyrn.wait(20s), 0) << tyrn.err();
}

}  // namespace
