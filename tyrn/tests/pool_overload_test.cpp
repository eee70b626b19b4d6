// Runs the built `tyrn` in front of the test kit's PostgreSQL with far more
// clients than backends and a short wait limit: many clients give up while
// a backend is being handed to them, and the pool must keep serving.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "testkit/child_process.hpp"
#include "testkit/command.hpp"
#include "testkit/files.hpp"
#include "testkit/ports.hpp"
#include "testkit/postgres_env.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;

// 60 psycopg clients for 4 s, each connecting, holding a backend 50 ms and
// leaving; those that get no backend within the wait limit go on. Then five
// clients one after the other, each of which must be served.
constexpr const char* driver = R"py(import sys, threading, time
import psycopg

host, port, user, db = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def connect():
    return psycopg.connect(host=host, port=port, user=user, dbname=db, connect_timeout=5, sslmode="disable")

end = time.monotonic() + 4
counts = {"served": 0, "last_second": 0, "refused": 0}
lock = threading.Lock()
def client():
    while time.monotonic() < end:
        try:
            with connect() as conn:
                conn.execute("SELECT pg_sleep(0.05)")
            with lock:
                counts["served"] += 1
                if time.monotonic() > end - 1:
                    counts["last_second"] += 1
        except Exception:
            with lock:
                counts["refused"] += 1
threads = [threading.Thread(target=client) for _ in range(60)]
for t in threads:
    t.start()
for t in threads:
    t.join()
after = 0
for _ in range(5):
    try:
        with connect() as conn:
            if conn.execute("SELECT 1").fetchone()[0] == 1:
                after += 1
    except Exception as e:
        print("after:", e)
print("served {} last_second {} refused {} after {}".format(counts["served"], counts["last_second"],
                                                           counts["refused"], after))
)py";

class PoolOverload : public testing::Test {
protected:
    std::string config_text(const testkit::PostgresEnv& pg) const {
        return "control_address: '127.0.0.1:" + std::to_string(control_port_) + "'\n" +
               "listening_address: '127.0.0.1:" + std::to_string(listen_port_) + "'\n" + "log_output: !file " +
               (dir_.path() / "tyrn.log").string() + "\n" +
               "client_wait_limit: '200 ms'\nworker_threads: 4\nserver:\n  address: {Tcp: '" + pg.host + ":" +
               std::to_string(pg.port) + "'}\n  tls_client:\n    root_certificates:\n      - PEM: \"" + pg.ca_path +
               "\"\n  connections:\n    - username: " + pg.user_trust + "\n      password: " + pg.password +
               "\n      database: " + pg.database + "\n      backends: {initial: 4, min: 0, max: 4}\n" +
               "      client_auth: {method: trust, password: unused}\n";
    }

    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-overload"));
    std::uint16_t control_port_ = testkit::free_loopback_port();
    std::uint16_t listen_port_ = testkit::free_loopback_port();
};

TEST_F(PoolOverload, ClientsGivingUpAtTheirWaitLimitLoseNoBackend) {
    testkit::PostgresEnv pg;
    TYRN_REQUIRE_POSTGRES(pg);
    std::ofstream(dir_.path() / "tyrn.yaml") << config_text(pg);
    std::ofstream(dir_.path() / "driver.py") << driver;
    auto tyrn = testkit::require(testkit::ChildProcess::spawn({TYRN_BINARY, "-c", "tyrn.yaml"}, dir_.path(), "tyrn"));
    ASSERT_TRUE(testkit::wait_for([&] { return testkit::loopback_accepts(listen_port_); }, 20s))
        << testkit::read_file(dir_.path() / "tyrn.log");
    auto report = testkit::run_command({"timeout", "-k", "5", "90", "/usr/bin/python3",
                                        (dir_.path() / "driver.py").string(), "127.0.0.1", std::to_string(listen_port_),
                                        pg.user_trust, pg.database});
    tyrn.signal(SIGINT);
    EXPECT_TRUE(tyrn.wait(20s).has_value());
    ASSERT_TRUE(report.has_value()) << report.error().message();
    std::smatch counts;
    ASSERT_TRUE(
        std::regex_search(*report, counts, std::regex("served (\\d+) last_second (\\d+) refused (\\d+) after (\\d+)")))
        << *report;
    EXPECT_GT(std::stoi(counts[1].str()), 0) << *report;
    // Still serving at the end, and afterwards every client is served.
    EXPECT_GT(std::stoi(counts[2].str()), 0) << *report;
    EXPECT_EQ(counts[4].str(), "5") << *report;
}

}  // namespace
