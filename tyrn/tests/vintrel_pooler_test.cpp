// Runs the built `tyrn` on a vintrel cluster inside the test's own network namespace: a scripted
// leader answers its hellos over real multicast on a veth pair, an HTTP/2 stand-in plays the cluster's
// REST API, and two scratch PostgreSQL servers of the test's own are the database nodes (the primary on
// loopback, the replica on a veth address). psql through tyrn reaches the primary, a statement on the
// cluster's read-only list runs on the replica, a new leader in the cluster log moves the primary to its
// server, a reload leaves the cluster and joins it again without leaving a stray member, and Ctrl-C ends
// a start-up that waits on a silent cluster.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kolda_test/scripted_leader.hpp"
#include "msg_relay/query_hash.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "testkit/command.hpp"
#include "testkit/http2_stand_in.hpp"
#include "testkit/net_namespace.hpp"
#include "testkit/pooler.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"
#include "vintrel_fixture.hpp"

int main(int argc, char** argv) {
    // Before any thread: the multicast, the servers and tyrn stay in this namespace.
    testkit::enter_own_network_namespace();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

using namespace std::chrono_literals;
using namespace vintrel_test;

constexpr auto ready_limit = 30s;
constexpr auto exit_limit = 20s;
constexpr const char* replica_ip = "198.51.100.2";
constexpr const char* user = "tyrn_trust";  // the test kit's users and database (pg-start)
constexpr const char* database = "tyrn_test";
// The statement whose hash the cluster lists as read-only.
constexpr const char* listed = "SELECT current_setting('port')";

std::string script(const std::string& name) { return std::string(TYRN_TESTKIT_SCRIPTS) + "/" + name; }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The signed hash the cluster writes for `sql`.
std::string listed_hash(const std::string& sql) {
    const auto normalized = msg_relay::normalized_query_text(sql);
    return std::to_string(static_cast<std::int64_t>(msg_relay::query_hash(normalized.value_or(sql))));
}

class TyrnOnVintrel : public testing::Test {
protected:
    void SetUp() override {
        TESTKIT_REQUIRE_OWN_NETWORK_NAMESPACE();
        links_ = testkit::require(testkit::VethPairs::make());
        dir_.emplace(testkit::require(testkit::TempDir::create("tyrn-vintrel")));
        std::filesystem::permissions(dir_->path(), std::filesystem::perms::all);
        primary_port_ = start_server("primary", std::nullopt);
        replica_port_ = start_server("replica", fmt::format("{}/24", replica_ip));
        api_ = testkit::require(testkit::Http2StandIn::start());
        map_ = map_of(1, {node(1, "127.0.0.1", NodeRole::VELK, primary_port_, api_->port()),
                          node(2, replica_ip, NodeRole::VELK, replica_port_)});
        auto joined = map_;
        joined.nodes[NodeId{7}] = node(7, "198.51.100.1", NodeRole::TYRN);
        api_->script("POST", "/node?ip=198.51.100.1&role=tyrn", {{.status = 200, .body = new_node_json(7, joined)}});
        api_->script("GET", "/sql/readonly", {{.status = 200, .body = "[" + listed_hash(listed) + "]"}});
        api_->script("DELETE", "/node/7", {{.status = 200}});
    }

    void TearDown() override {
        if (tyrn_ && tyrn_->process().running()) {
            EXPECT_EQ(tyrn_->stop(exit_limit), std::optional<int>(0)) << tyrn_->process().err();
        }
        leader_.abort_all();
        for (const std::string& name : servers_) {
            (void)testkit::run_command({"timeout", "60", script("pg-stop"), (dir_->path() / name).string()});
        }
    }

    // A scratch PostgreSQL of the test's own; its port.
    std::uint16_t start_server(const std::string& name, const std::optional<std::string>& listen) {
        const std::string at = (dir_->path() / name).string();
        std::vector<std::string> argv{"timeout", "120", script("pg-start")};
        if (listen) {
            argv.insert(argv.end(), {"--listen", *listen});
        }
        argv.push_back(at);
        testkit::require(testkit::run_command(argv));
        servers_.push_back(name);
        const std::string env = read_file(std::filesystem::path(at) / "env.sh");
        std::smatch bin;
        if (std::regex_search(env, bin, std::regex("TYRN_TEST_PG_BIN=(\\S+)"))) {
            bin_dir_ = bin[1].str();
        }
        std::smatch port;
        if (!std::regex_search(env, port, std::regex("TYRN_TEST_PG_PORT=(\\d+)"))) {
            throw std::runtime_error("no port in " + at + "/env.sh");
        }
        return static_cast<std::uint16_t>(std::stoi(port[1].str()));
    }

    // The scripted leader answers every hello with the map until the test ends.
    void answer_hellos() {
        auto socket = settings().node.udp.socket;
        socket.interface = "v1";
        leader_.spawn(runtime_, [socket, map = map_]() -> boost::asio::awaitable<bool> {
            auto leader = testkit::require(kolda_test::ScriptedLeader::open(socket));
            for (;;) {
                (void)co_await leader.answer(map, 1, {}, 2000ms);
            }
        });
    }

    // Node 2 (the replica's node, whose address is the peer end's) takes over in term 4: it appends
    // and commits entry 3, its LeaderReady, and repeats that until the test ends or the bound passes
    // (the datagrams come from the peer end, 198.51.100.2, node 2's address in the map).
    void take_over() {
        auto socket = settings().node.udp.socket;
        socket.interface = "v1";
        leader_.spawn(runtime_, [socket]() -> boost::asio::awaitable<bool> {
            auto leader = testkit::require(kolda_test::ScriptedLeader::open(socket));
            kolda::state::Node header;
            header.id = NodeId{2};
            header.leader = NodeId{2};
            header.commit_index = kolda::state::LogIndex{3};
            header.applied_index = kolda::state::LogIndex{3};
            header.minimum_index = kolda::state::LogIndex{1};
            kolda::state::AppendEntry entry;
            entry.prev_log_index = kolda::state::LogIndex{2};
            entry.prev_log_term = kolda::state::Term{3};
            entry.log_term = kolda::state::Term{4};
            entry.log = kolda::state::ClusterLog::LeaderReady{NodeId{2}};
            const kolda::state::Rpc append = kolda::state::Rpc::AppendEntry{kolda::state::Term{4}, entry};
            const auto deadline = runtime::Clock::now() + ready_limit;
            while (runtime::Clock::now() < deadline) {
                if (!leader.send_rpc(header, append)) co_return false;
                co_await runtime::sleep(200ms);
            }
            co_return true;
        });
    }

    void start() {
        const std::string config = fmt::format(
            "control_address: '127.0.0.1:{}'\n"
            "listening_address: '127.0.0.1:{}'\n"
            "relay_mode: LoadBalancer\n"
            "log_level: info\n"
            "server:\n"
            "  vintrel:\n"
            "    ip: '198.51.100.1'\n"
            "    udp:\n"
            "      socket:\n"
            "        group: '239.1.2.9:9995'\n"
            "        interface: v0\n"
            "    hello-retry-interval: 1 sec\n"
            "    readonly_statements_poll_period: 60 sec\n"
            "    healthcheck:\n"
            "      interval: 60 sec\n"
            "  tls_client:\n"
            "    no_tls: true\n"
            "  connections:\n"
            "    - username: {}\n"
            "      database: {}\n"
            "      backends: {{initial: 1, min: 1, max: 4}}\n"
            "      client_auth:\n"
            "        method: trust\n",
            control_port_, listen_port_, user, database);
        tyrn_.emplace(testkit::require(testkit::Pooler::start(TYRN_BINARY, dir_->path(), config)));
    }

    // psql -Atc <sql> through tyrn; the output, or the error's text.
    std::string through_tyrn(const std::string& sql) const {
        auto output = testkit::run_command({"timeout", "30", bin_dir_ + "/psql", "-X", "-h", "127.0.0.1", "-p",
                                            std::to_string(listen_port_), "-U", user, "-d", database, "-Atc", sql});
        return output ? trimmed(*output) : "error: " + output.error().message();
    }

    // The REST requests so far, but the read-only list's polls.
    std::vector<std::string> requests() const {
        std::vector<std::string> seen;
        for (const auto& request : api_->requests()) {
            if (request.path != "/sql/readonly") seen.push_back(request.method + " " + request.path);
        }
        return seen;
    }

    std::string log() const { return tyrn_ ? tyrn_->log() : std::string(); }

    std::optional<testkit::VethPairs> links_;  // declared first: goes after everything that uses it
    runtime::Runtime runtime_{2};
    runtime::TaskSet<bool> leader_;
    std::optional<testkit::TempDir> dir_;
    std::vector<std::string> servers_;
    std::string bin_dir_ = "/usr/lib/postgresql/15/bin";
    std::uint16_t primary_port_ = 0;
    std::uint16_t replica_port_ = 0;
    std::uint16_t control_port_ = testkit::free_loopback_port();
    std::uint16_t listen_port_ = testkit::free_loopback_port();
    std::unique_ptr<testkit::Http2StandIn> api_;
    kolda::state::ClusterMap map_;
    std::optional<testkit::Pooler> tyrn_;
};

TEST_F(TyrnOnVintrel, JoinsServesThePrimaryAndSendsListedStatementsToTheReplica) {
    answer_hellos();
    start();
    ASSERT_TRUE(tyrn_->wait_accepting(control_port_, ready_limit)) << tyrn_->process().err() << log();
    EXPECT_TRUE(tyrn_->wait_logged("joined vintrel with node@7")) << log();
    EXPECT_EQ(testkit::count_of(log(), fmt::format("master node is 127.0.0.1:{}\n", primary_port_)), 1u) << log();
    EXPECT_EQ(requests(), (std::vector<std::string>{"POST /node?ip=198.51.100.1&role=tyrn"}));

    EXPECT_EQ(through_tyrn("SELECT 1"), "1");
    // Listed: the replica (the first time it may still be opening its backend there).
    std::string port;
    for (int i = 0; i < 20 && port != std::to_string(replica_port_); ++i) {
        port = through_tyrn(listed);
    }
    EXPECT_EQ(port, std::to_string(replica_port_)) << log();
    // Not listed, and a read-write request: the primary.
    EXPECT_EQ(through_tyrn("SELECT current_setting('port') AS p"), std::to_string(primary_port_));
    EXPECT_EQ(through_tyrn("BEGIN; SELECT current_setting('port'); COMMIT"),
              fmt::format("BEGIN\n{}\nCOMMIT", primary_port_));
}

TEST_F(TyrnOnVintrel, ANewLeaderMovesThePrimaryToItsServer) {
    answer_hellos();
    start();
    ASSERT_TRUE(tyrn_->wait_accepting(control_port_, ready_limit)) << tyrn_->process().err() << log();
    const std::string port = "SELECT current_setting('port') AS p";
    ASSERT_EQ(through_tyrn(port), std::to_string(primary_port_)) << log();

    take_over();
    EXPECT_TRUE(tyrn_->wait_logged(
        fmt::format("Switch over completed (new instance at {}:{})", replica_ip, replica_port_), 1, ready_limit))
        << log();
    // New clients are served by the new primary; the old one is a replica now, where the listed
    // statement goes (the first time it may still be opening its backend there).
    EXPECT_EQ(through_tyrn(port), std::to_string(replica_port_)) << log();
    EXPECT_EQ(through_tyrn("BEGIN; SELECT current_setting('port'); COMMIT"),
              fmt::format("BEGIN\n{}\nCOMMIT", replica_port_));
    std::string listed_at;
    for (int i = 0; i < 20 && listed_at != std::to_string(primary_port_); ++i) {
        listed_at = through_tyrn(listed);
    }
    EXPECT_EQ(listed_at, std::to_string(primary_port_)) << log();
}

TEST_F(TyrnOnVintrel, AReloadLeavesAndJoinsAgainWithoutAStrayMember) {
    answer_hellos();
    start();
    ASSERT_TRUE(tyrn_->wait_accepting(control_port_, ready_limit)) << tyrn_->process().err() << log();
    ASSERT_EQ(through_tyrn("SELECT 1"), "1");

    ASSERT_EQ(::kill(tyrn_->process().pid(), SIGUSR1), 0);
    EXPECT_TRUE(tyrn_->wait_logged("leaving vintrel")) << log();
    EXPECT_TRUE(tyrn_->wait_logged("joined vintrel with node@7", 2, ready_limit)) << log();
    EXPECT_TRUE(tyrn_->wait_logged("Switch over completed", 1, ready_limit)) << log();
    // The old node was deleted before the new one was added: one member at any time.
    const std::string post = "POST /node?ip=198.51.100.1&role=tyrn";
    EXPECT_EQ(requests(), (std::vector<std::string>{post, "DELETE /node/7", post})) << log();
    EXPECT_EQ(through_tyrn("SELECT 1"), "1");
    EXPECT_EQ(testkit::count_of(log(), "cluster was terminated"), 0u) << log();
}

TEST_F(TyrnOnVintrel, CtrlCEndsAStartUpThatWaitsOnASilentCluster) {
    start();
    EXPECT_TRUE(tyrn_->wait_logged("initialize vintrel")) << log();
    EXPECT_TRUE(tyrn_->wait_logged("hello sended", 2)) << log();
    EXPECT_EQ(tyrn_->stop(exit_limit), std::optional<int>(0)) << tyrn_->process().err() << log();
    EXPECT_TRUE(requests().empty());
}

}  // namespace
