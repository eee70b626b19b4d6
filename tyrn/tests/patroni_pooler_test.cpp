// Runs the built `tyrn` in front of the test kit's real Patroni cluster: it finds the primary at start-up,
// follows a switch-over (also under pgbench) and a failover, keeps its backends over a reload of an
// unchanged file, and in load-balancer mode sends marked queries to the replica.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/child_process.hpp"
#include "testkit/command.hpp"
#include "testkit/patroni_env.hpp"
#include "testkit/pooler.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto exit_limit = 20s;
constexpr auto ready_limit = 30s;
// Bounds each wait for a log line or for backends. It has to cover Patroni's own election as well
// as tyrn's reaction to it.
constexpr auto follow_limit = 30s;

// The cluster outlives a single test, while the ports, the directory and the tyrn process are new
// for each one. The tests take it to have exactly two nodes, numbered 0 and 1, so that 1 - primary
// is the replica.
class TyrnOverPatroni : public testing::Test {
protected:
    void SetUp() override {
        TYRN_REQUIRE_PATRONI(env_);
        ASSERT_TRUE(env_.wait_until_whole()) << "the cluster has no primary with running replicas";
    }
    void TearDown() override {
        // A test that stopped at an early assertion may never have started tyrn. One that is still
        // running must exit with status 0 within the limit.
        if (tyrn_ && tyrn_->process().running()) {
            EXPECT_EQ(tyrn_->stop(exit_limit), std::optional<int>(0)) << tyrn_->process().err();
        }
        // googletest calls TearDown even when SetUp skipped or failed, and then there may be no
        // nodes to wait for. Otherwise the wait lets a killed or demoted node come back, so the
        // next test meets a whole cluster.
        if (!env_.nodes.empty()) {
            EXPECT_TRUE(env_.wait_until_whole()) << "the test left the cluster broken";
        }
    }

    void start(const std::string& relay_mode = "Smart") {
        // All nodes are listed without saying which is the primary, so tyrn has to learn that from
        // the REST addresses. The one-second check interval and try timeout leave room for many
        // checks within follow_limit.
        std::ostringstream config;
        config << "control_address: '127.0.0.1:" << control_port_ << "'\n"
               << "listening_address: '127.0.0.1:" << listen_port_ << "'\n"
               << "relay_mode: " << relay_mode << "\n"
               << "log_level: {default: info, servers_pool::cluster::patroni: info}\n"
               << "server:\n"
               << "  patroni:\n"
               << "    cluster_name: tyrn-test\n"
               << "    single_try_timeout: 1 sec\n"
               << "    master_check_interval: 1 sec\n"
               << "    nodes:\n";
        for (const testkit::PatroniNodeEnv& node : env_.nodes) {
            config << "      - dbms_address: {Tcp: '" << env_.host << ":" << node.pg_port << "'}\n"
                   << "        rest_url: '" << node.rest_url() << "/'\n";
        }
        // The two initial backends, which are also the minimum, are what the wait_backends(..., 2)
        // calls in the tests count on.
        config << "  connections:\n"
               << "    - username: " << env_.user << "\n"
               << "      database: " << env_.database << "\n"
               << "      backends: {initial: 2, min: 2, max: 4}\n";
        tyrn_.emplace(testkit::require(testkit::Pooler::start(TYRN_BINARY, dir_.path(), config.str())));
        ASSERT_TRUE(tyrn_->wait_accepting(control_port_, ready_limit)) << tyrn_->process().err() << log();
    }

    std::string log() const { return tyrn_ ? tyrn_->log() : std::string(); }

    // The count covers the whole log from its beginning. To wait for a new occurrence of a message
    // that may already be there, pass the earlier count plus one.
    bool wait_log(const std::string& part, std::size_t count = 1, std::chrono::seconds limit = follow_limit) const {
        return tyrn_->wait_logged(part, count, limit);
    }

    // psql -Atc <sql> through tyrn; the output, or the error's text.
    std::string through_tyrn(const std::string& sql) const {
        // -X keeps a personal psqlrc from changing the output. -A and -t leave bare rows with
        // columns joined by '|', which is why the tests compare with strings such as "t|5433".
        auto output = testkit::run_command({env_.bin_dir + "/psql", "-X", "-h", "127.0.0.1", "-p",
                                            std::to_string(listen_port_), "-U", env_.user, "-d", env_.database, "-Atc",
                                            sql});
        if (!output) {
            return "error: " + output.error().message();
        }
        std::string text = std::move(*output);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    std::string address(std::size_t node) const {
        return env_.host + ":" + std::to_string(env_.nodes.at(node).pg_port);
    }

    // The backends the test user holds on a node (the query's own excluded), by pid.
    std::string backends_on(std::size_t node) const {
        // The query goes to the node itself and not through tyrn, so it shows what PostgreSQL
        // really holds. Ordering by pid makes two results comparable as plain text. With no
        // matching rows string_agg gives NULL, not a list.
        auto pids = env_.query(node,
                               "SELECT string_agg(pid::text, ',' ORDER BY pid) FROM pg_stat_activity "
                               "WHERE usename = current_user AND pid <> pg_backend_pid()");
        return pids ? *pids : "error: " + pids.error().message();
    }
    std::size_t backend_count(std::size_t node) const {
        const std::string pids = backends_on(node);
        // Pids are separated by commas, so "101,205" has one comma and means two backends; the
        // empty text needs its own case or it would count as one.
        return pids.empty() ? 0 : testkit::count_of(pids, ",") + 1;
    }
    // Waits for at least count backends, so a pool that has grown past it also passes. The count
    // is taken before the deadline is looked at, so even a zero limit gets one try.
    bool wait_backends(std::size_t node, std::size_t count, std::chrono::seconds limit = follow_limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (backend_count(node) < count) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    testkit::PatroniEnv env_;
    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-patroni"));
    std::uint16_t control_port_ = testkit::free_loopback_port();
    std::uint16_t listen_port_ = testkit::free_loopback_port();
    // Declared last and therefore destroyed first, while the directory it was started in still
    // exists.
    std::optional<testkit::Pooler> tyrn_;
};

TEST_F(TyrnOverPatroni, StartUpFindsThePrimaryAndConnectsThere) {
    const auto primary = env_.primary();
    ASSERT_TRUE(primary);
    start();
    // The log is read without waiting, so this relies on the primary being found and logged before
    // the control port accepts connections, which is what start() waits for.
    EXPECT_EQ(testkit::count_of(log(), "master node is " + address(*primary) + "\n"), 1u) << log();
    EXPECT_TRUE(wait_backends(*primary, 2)) << log();
    // In Smart mode the replica gets no backends; LoadBalancer mode, tested further down, opens
    // them on both nodes.
    EXPECT_EQ(backend_count(1 - *primary), 0u);
}

TEST_F(TyrnOverPatroni, SwitchOverMovesTheBackendsToTheNewPrimary) {
    const auto primary = env_.primary();
    ASSERT_TRUE(primary);
    start();
    ASSERT_TRUE(wait_backends(*primary, 2)) << log();
    const auto promoted = env_.switch_over();
    ASSERT_TRUE(promoted) << promoted.error().message();
    // The address in the message ties the switch to the promoted node. A completed switch that
    // found the old primary again would log the other address and not end the wait.
    EXPECT_TRUE(wait_log("Switch over completed (new instance at " + address(*promoted) + ")")) << log();
    // A check may fail while Patroni hands the role over and the old primary
    // still answers: that switch-over finds it again and changes nothing.
    EXPECT_GE(testkit::count_of(log(), "Server " + address(*primary) + " detected to went down"), 1u) << log();
    EXPECT_TRUE(wait_backends(*promoted, 2)) << log();
}

TEST_F(TyrnOverPatroni, AKilledPrimaryIsFollowedToTheNewLeader) {
    const auto primary = env_.primary();
    ASSERT_TRUE(primary);
    start();
    ASSERT_TRUE(wait_backends(*primary, 2)) << log();
    ASSERT_TRUE(env_.kill_postgres(*primary));
    // With two nodes, the survivor is the only one that can take over, so its index is known
    // before the election.
    const std::size_t other = 1 - *primary;
    EXPECT_TRUE(wait_log("Switch over completed (new instance at " + address(other) + ")")) << log();
    EXPECT_TRUE(wait_backends(other, 2)) << log();
}

TEST_F(TyrnOverPatroni, AReloadOfTheUnchangedFileDropsNothing) {
    const auto primary = env_.primary();
    ASSERT_TRUE(primary);
    start();
    ASSERT_TRUE(wait_backends(*primary, 2)) << log();
    // wait_backends returns as soon as two backends exist. The pause lets a connection that is
    // still opening show up before the pids are recorded.
    std::this_thread::sleep_for(500ms);
    const std::string before = backends_on(*primary);
    // Taken before the signal, so that the counts below separate what the reload logs from what
    // start-up had already logged.
    const std::string earlier = log();
    tyrn_->process().signal(SIGUSR1);
    // A reload logs this message too, even when nothing changed. If the earlier log has it once,
    // the wait is for the second.
    EXPECT_TRUE(wait_log("Switch over completed", testkit::count_of(earlier, "Switch over completed") + 1)) << log();
    // Gives a late drop or a replacement time to become visible before the pids are compared.
    std::this_thread::sleep_for(500ms);
    // Comparing pids is stricter than comparing numbers: a backend that was closed and reopened
    // would keep the count but change its pid.
    EXPECT_EQ(backends_on(*primary), before) << log();
    const std::string later = log();
    // Start-up may log these words itself, so the counts must be unchanged, not zero.
    for (const char* change : {"Dropping", "Aborting", "Enqueueing"}) {
        EXPECT_EQ(testkit::count_of(later, change), testkit::count_of(earlier, change)) << change << "\n" << later;
    }
}

TEST_F(TyrnOverPatroni, LoadBalancerModeOpensBackendsOnTheReplica) {
    const auto primary = env_.primary();
    ASSERT_TRUE(primary);
    const std::size_t replica = 1 - *primary;
    start("LoadBalancer");
    // An IP address with its port is read as a fixed socket address.
    EXPECT_EQ(
        testkit::count_of(log(), "load balancer mode on. replica list: Some({TcpFixed(" + address(replica) + ")})"), 1u)
        << log();
    EXPECT_TRUE(wait_backends(*primary, 2)) << log();
    EXPECT_TRUE(wait_backends(replica, 2)) << log();
}

TEST_F(TyrnOverPatroni, LoadBalancerSendsMarkedQueriesToTheReplicaAndTheRestToThePrimary) {
    const auto primary = env_.primary();
    ASSERT_TRUE(primary);
    const std::size_t replica = 1 - *primary;
    start("LoadBalancer");
    ASSERT_TRUE(wait_backends(replica, 2)) << log();
    const std::string replica_port = std::to_string(env_.nodes[replica].pg_port);
    const std::string primary_port = std::to_string(env_.nodes[*primary].pg_port);
    // A read-only request falls back to the primary while a heart-beat check holds the replica's backends.
    std::string marked;
    // Retries until the replica answers, at most 20 times. With the replica on port 5433 the loop
    // ends at "t|5433"; an "f|..." answer came from the primary and leads to another try. The
    // check after the loop judges the last answer.
    for (int attempt = 0; attempt < 20 && marked != "t|" + replica_port; ++attempt) {
        marked = through_tyrn("/*tyrn:readonly*/ SELECT pg_is_in_recovery(), inet_server_port()");
    }
    EXPECT_EQ(marked, "t|" + replica_port) << log();
    EXPECT_EQ(through_tyrn("SELECT pg_is_in_recovery(), inet_server_port()"), "f|" + primary_port) << log();
    // psql sends a -c string as one request, so the whole transaction reaches tyrn in a single
    // message. The tags BEGIN and COMMIT are printed as lines around the row, and f shows that the
    // unmarked transaction ran on the primary.
    EXPECT_EQ(through_tyrn("BEGIN; SELECT pg_is_in_recovery(); COMMIT"), "BEGIN\nf\nCOMMIT") << log();
}

// The clients pgbench gave up ("client N [script M ]aborted in command ..." on its standard error).
std::set<int> aborted_clients(const std::string& err) {
    // The script part is optional and not captured, so group 1 is the client number in both forms:
    // "client 3 script 0 aborted in command 1" gives 3.
    static const std::regex aborted("client (\\d+) (?:script \\d+ )?aborted in command");
    std::set<int> clients;
    for (std::sregex_iterator it(err.begin(), err.end(), aborted), end; it != end; ++it) {
        clients.insert(std::stoi((*it)[1].str()));
    }
    return clients;
}

// For each client, the Unix time (seconds) of its last transaction in pgbench's per-transaction logs
// ("client_id transaction_no time script_no time_epoch time_us").
std::map<int, long> last_transactions(const std::filesystem::path& dir, const std::string& prefix) {
    std::map<int, long> last;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // pgbench adds its process id, and for further threads a number, to the log prefix, so the
        // files are found by how their names begin. Nothing else in the directory may start with
        // the prefix.
        if (!entry.path().filename().string().starts_with(prefix)) {
            continue;
        }
        std::ifstream file(entry.path());
        int client = 0;
        long transaction = 0;
        long took = 0;
        int script = 0;
        long epoch = 0;
        long micros = 0;
        while (file >> client >> transaction >> took >> script >> epoch >> micros) {
            // A client seen for the first time starts at 0. The line "3 41 2100 0 1700000000 5123"
            // raises client 3 to 1700000000. A client with no line gets no entry, which the caller
            // has to check for.
            last[client] = std::max(last[client], epoch);
        }
    }
    return last;
}

TEST_F(TyrnOverPatroni, ClientsFollowASwitchOverUnderPgbench) {
    const auto primary = env_.primary();
    ASSERT_TRUE(primary);
    start();
    ASSERT_TRUE(wait_backends(*primary, 2)) << log();
    // Each client pauses between its transactions, as an application does:
    // one that holds no backend when the switch comes must not notice it.
    std::ofstream(dir_.path() / "load.sql") << "SELECT pg_is_in_recovery();\n\\sleep 50 ms\n";
    // Twice the four backends the pool may open, so clients have to share them. Because the script
    // sleeps outside a transaction, a client needs a backend only for its short SELECT.
    constexpr int clients = 8;
    // -n skips the vacuum of pgbench's standard tables, which do not exist here. The 20 seconds of
    // load must outlast the 2-second lead and the switch-over, or no client could log a
    // transaction after it.
    auto pgbench = testkit::require(testkit::ChildProcess::spawn(
        {env_.bin_dir + "/pgbench", "-n", "-f", (dir_.path() / "load.sql").string(), "-c", std::to_string(clients),
         "-T", "20", "-l", "--log-prefix=" + (dir_.path() / "tx").string(), "-h", "127.0.0.1", "-p",
         std::to_string(listen_port_), "-U", env_.user, env_.database},
        dir_.path(), "pgbench"));
    std::this_thread::sleep_for(2s);
    const auto promoted = env_.switch_over();
    ASSERT_TRUE(promoted) << promoted.error().message();
    EXPECT_TRUE(wait_log("Switch over completed (new instance at " + address(*promoted) + ")")) << log();
    // Read after the message was seen, and in whole Unix seconds from the system clock, because
    // the pgbench logs carry the same kind of time.
    const long switched =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto finished = pgbench.wait(60s);
    // Only the end of the run is required, not its status: pgbench exits with a non-zero status
    // when clients were aborted, and some may be.
    ASSERT_TRUE(finished) << pgbench.err();
    // A client that met the switch inside a transaction sees one error
    // there (pgbench then gives it up); every other one goes on working on
    // the new primary.
    const std::set<int> aborted = aborted_clients(pgbench.err());
    const std::map<int, long> last = last_transactions(dir_.path(), "tx");
    // At least one client has to survive, otherwise the loop below would skip all of them and
    // check nothing.
    EXPECT_LT(aborted.size(), static_cast<std::size_t>(clients)) << pgbench.err();
    for (int client = 0; client < clients; ++client) {
        if (aborted.contains(client)) {
            continue;
        }
        const auto found = last.find(client);
        ASSERT_NE(found, last.end()) << "client " << client << " logged nothing\n" << pgbench.err();
        // Strictly greater, since both times are whole seconds: with switched at 100, a
        // transaction stamped 100 may have come before the switch ended, and one stamped 101
        // cannot have.
        EXPECT_GT(found->second, switched) << "client " << client << " stopped before the switch-over ended\n"
                                           << pgbench.err() << log();
    }
    // New work reaches the new primary.
    EXPECT_EQ(through_tyrn("SELECT pg_is_in_recovery(), inet_server_port()"),
              "f|" + std::to_string(env_.nodes[*promoted].pg_port))
        << log();
}

}  // namespace
