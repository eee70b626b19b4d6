// End to end: real clients (psql, pgbench, psycopg, asyncpg) against the
// test kit's PostgreSQL through the built tyrn. Every run of an outside
// program is bounded and every process is ended by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/child_process.hpp"
#include "testkit/command.hpp"
#include "testkit/files.hpp"
#include "testkit/ports.hpp"
#include "testkit/postgres_env.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::read_file;

// The system's own Python, where python3-psycopg and python3-asyncpg live.
constexpr const char* python = "/usr/bin/python3";
// What clients give to tyrn: start() writes it into each entry's client_auth, and run() passes it
// as PGPASSWORD. The password tyrn uses towards the server is a separate field of the entry.
constexpr const char* client_password = "e2e-client-password";

// Tells by a connection to loopback whether something listens on `port`. The connection is closed
// again without a byte sent, so tyrn sees a short-lived client before the test's first real one.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// What a test may vary in tyrn's configuration; start() writes the values into config.yaml. The
// defaults suit a test that needs nothing special.
struct Options {
    std::string relay_mode = "Smart";
    // Incoming TLS with the scratch server's certificate; refuse plain clients.
    bool tls = false;
    // Has an effect only together with `tls`, because start() writes the whole TLS section only
    // then.
    bool only_tls = false;
    // Listen on a Unix socket (in the test's directory) instead of TCP.
    bool unix_socket = false;
    // The limit for each of the three entries, not for tyrn as a whole.
    std::uint32_t max_backends = 20;
    std::string client_wait_limit = "30 sec";
};

// One tyrn in front of a scratch PostgreSQL of the test's own (so that the
// test neither sees nor disturbs the connections of others, and may restart
// it), with a trust, an MD5 and a SCRAM entry; both are stopped by their
// pids when the test ends.
class EndToEnd : public testing::Test {
protected:
    // Prepares the server only; each test then calls start() with the options it needs. pg_ is
    // first filled for the shared server, then its port, socket and certificate paths are turned
    // to the test's own server, while users, passwords and the program directory stay as they
    // were.
    void SetUp() override {
        // The shared server's coordinates give the programs, users and passwords.
        TYRN_REQUIRE_POSTGRES(pg_);
        own_.emplace(testkit::require(testkit::TempDir::create("tyrn-e2e-pg")));
        // When the tests run as root the server runs as another user (see restart_server), who
        // must be able to reach and write this directory.
        std::filesystem::permissions(own_->path(), std::filesystem::perms::all);
        testkit::require(testkit::run_command({"timeout", "120", script("pg-start"), server_dir()}));
        // The port of the new server is read back from the env.sh in its directory, so pg-start
        // has to have finished before this.
        const std::string env = read_file(own_->path() / "pg" / "env.sh");
        std::smatch port;
        ASSERT_TRUE(std::regex_search(env, port, std::regex("TYRN_TEST_PG_PORT=(\\d+)")));
        pg_.port = static_cast<std::uint16_t>(std::stoi(port[1].str()));
        pg_.socket_dir = server_dir() + "/socket";
        pg_.cert_dir = server_dir() + "/certs";
        pg_.ca_path = pg_.cert_dir + "/ca.pem";
    }

    static std::string script(const std::string& name) { return std::string(TYRN_TESTKIT_SCRIPTS) + "/" + name; }
    std::string server_dir() const { return (own_->path() / "pg").string(); }

    // Stops the server by its pid and starts it again on the same port.
    void restart_server() {
        // Stops the server completely before the start below, which needs the same data directory
        // and port.
        testkit::require(testkit::run_command({"timeout", "60", script("pg-stop"), server_dir()}));
        const std::string data = server_dir() + "/data";
        const std::string as_server = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
        // `-w` makes pg_ctl wait until the server accepts connections, so the caller may connect
        // as soon as this returns. The first line of postmaster.pid is the new process's pid; it
        // is copied to postgres.pid because the pid noted there before the restart no longer
        // holds.
        testkit::require(testkit::run_command(
            {"timeout", "60", "/bin/sh", "-c",
             fmt::format("{}{} -D {} -l {}/postgres.log -w -t 30 -s start >/dev/null && head -n 1 {}/postmaster.pid > "
                         "{}/postgres.pid",
                         as_server, tool("pg_ctl"), data, server_dir(), data, server_dir())}));
    }

    // Writes a configuration from `options`, spawns tyrn in a directory of its own and returns
    // once it listens. It relies on SetUp having filled pg_ with the address and paths of the
    // test's server.
    void start(const Options& options = {}) {
        dir_.emplace(testkit::require(testkit::TempDir::create("tyrn-e2e")));
        std::filesystem::permissions(dir_->path(), std::filesystem::perms::all);
        port_ = testkit::free_loopback_port();
        control_port_ = testkit::free_loopback_port();
        // One entry of the `connections` list, filled in once per user. The indentation is part of
        // the YAML and must fit under the `connections:` line at the end of the configuration.
        const std::string entry = R"(    - username: "{user}"
      password: "{password}"
      database: "{database}"
      backends:
        initial: {min}
        min: {min}
        max: {max}
      client_auth:
        method: "{method}"
        password: "{client_password}"
)";
        std::string connections;
        const auto add = [&](const std::string& user, const std::string& method) {
            // The template is a run-time string, so it has to go through fmt::runtime. `min` also
            // serves as `initial` and never exceeds the maximum: with max_backends = 1 it is 1,
            // with 20 it is 2.
            connections += fmt::format(fmt::runtime(entry), fmt::arg("user", user), fmt::arg("password", pg_.password),
                                       fmt::arg("database", pg_.database), fmt::arg("max", options.max_backends),
                                       fmt::arg("min", std::min<std::uint32_t>(2, options.max_backends)),
                                       fmt::arg("method", method), fmt::arg("client_password", client_password));
        };
        add(pg_.user_trust, "trust");
        add(pg_.user_md5, "md5");
        add(pg_.user_scram, "scram-sha-256");
        std::string tls;
        if (options.tls) {
            tls = fmt::format(
                "tls:\n  only_tls: {}\n  PEM:\n    cert_path: \"{}/server.pem\"\n"
                "    key_path: \"{}/server.key\"\n",
                options.only_tls, pg_.cert_dir, pg_.cert_dir);
        }
        unix_dir_ = dir_->path().string();
        // libpq looks for the file `.s.PGSQL.<port>` in the directory given as host, so the socket
        // must have exactly this name for psql to find it with `-h` and `-p`.
        const std::string listening = options.unix_socket
                                          ? fmt::format("listening_address:\n  Uds: \"{}/.s.PGSQL.{}\"\n", unix_dir_,
                                                        port_)
                                          : fmt::format("listening_address: \"127.0.0.1:{}\"\n", port_);
        // The entries come last because they continue the indented `connections:` block; an empty
        // `tls` simply leaves that section out.
        const std::string config =
            tls + listening +
            fmt::format(
                "control_address: \"127.0.0.1:{}\"\n"
                "log_level: Info\n"
                "log_timestamps: true\n"
                "log_colouring: off\n"
                "relay_mode: {}\n"
                "client_wait_limit: \"{}\"\n"
                "worker_threads: 4\n"
                "servers_retry_back_off:\n  min_wait: \"1 sec\"\n  max_wait: \"2 sec\"\n  max_wait_at: 3\n"
                "arena:\n  chunk_size: \"64 KB\"\n  chunks_count: 4200\n"
                "server:\n  address:\n    Tcp: \"127.0.0.1:{}\"\n"
                "  tls_client:\n    root_certificates:\n      - PEM: \"{}\"\n"
                "  connections:\n{}",
                control_port_, options.relay_mode, options.client_wait_limit, pg_.port, pg_.ca_path, connections);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before tyrn is spawned to read it.
        std::ofstream(dir_->path() / "config.yaml") << config;
        // `exec` puts tyrn in the shell's place, so the child's pid is tyrn's own: signals reach
        // it directly, and a driver can be given the pid. The raised limit on open files is for
        // the tests with many clients; if it cannot be raised, tyrn starts with the limit it has.
        tyrn_.emplace(testkit::require(testkit::ChildProcess::spawn(
            {"/bin/sh", "-c", fmt::format("ulimit -n 16384 2>/dev/null; exec {} -c config.yaml", TYRN_BINARY)},
            dir_->path(), "tyrn")));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // A Unix socket is taken as ready when its file exists, a TCP port when it accepts a
        // connection.
        const auto listening_now = [&] {
            return options.unix_socket ? std::filesystem::exists(fmt::format("{}/.s.PGSQL.{}", unix_dir_, port_))
                                       : accepts_connections(port_);
        };
        while (!listening_now()) {
            // Checked on each turn, so a tyrn that refuses its configuration fails the test at
            // once with its log instead of after the 30 seconds.
            ASSERT_TRUE(tyrn_->running()) << "tyrn ended early:\n" << tyrn_->err();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "tyrn does not listen:\n" << tyrn_->err();
            std::this_thread::sleep_for(50ms);
        }
    }

    // Runs after a skipped or failed SetUp as well, which is why tyrn_ and own_ are tested before
    // use. Tyrn is ended before the server, so it does not spend its last moments on lost
    // connections.
    void TearDown() override {
        if (tyrn_ && tyrn_->running()) {
            tyrn_->signal(SIGINT);
            EXPECT_TRUE(tyrn_->wait(20s).has_value()) << "tyrn did not stop on SIGINT";
        }
        // Comes after the wait, so the log also holds what tyrn wrote while stopping, and a
        // failure to stop counts as a reason to print it.
        if (HasFailure() && tyrn_) {
            std::cerr << "tyrn's log:\n" << tail(tyrn_->err(), 12000) << "\n";
        }
        tyrn_.reset();
        if (own_) {
            (void)testkit::run_command({"timeout", "60", script("pg-stop"), server_dir()});
        }
    }

    // The last `bytes` bytes, since the end of a long log lies nearest to the failure; a shorter
    // text is returned whole.
    static std::string tail(const std::string& text, std::size_t bytes) {
        return text.size() <= bytes ? text : text.substr(text.size() - bytes);
    }

    std::string tool(const std::string& name) const { return pg_.bin_dir + "/" + name; }

    // The program's output when it exits with status 0 within `limit`.
    errors::Result<std::string, testkit::CommandError> run(std::vector<std::string> argv,
                                                           std::chrono::seconds limit = 60s) const {
        // `timeout` sends TERM at the limit and, with `-k 5`, KILL five seconds later, so a
        // hanging client cannot hold up the tests. PGSSLMODE is only a default here: an `sslmode`
        // in a connection string overrides it, as the TLS test does.
        std::vector<std::string> bounded = {"timeout",
                                            "-k",
                                            "5",
                                            std::to_string(limit.count()),
                                            "env",
                                            fmt::format("PGPASSWORD={}", client_password),
                                            "PGSSLMODE=disable",
                                            "PGCONNECT_TIMEOUT=10"};
        bounded.insert(bounded.end(), argv.begin(), argv.end());
        return testkit::run_command(bounded);
    }

    // The order matters to a caller: PsqlQueriesStatementsAndErrorsInATransaction replaces element
    // 6, the ON_ERROR_STOP=1, by its index. `-A -t -q` reduce the output to bare values that can
    // be compared as text.
    std::vector<std::string> psql_argv(const std::string& user) const {
        return {tool("psql"),          "-X", "-q", "-A", "-t",        "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                std::to_string(port_), "-U", user, "-d", pg_.database};
    }

    // psql through tyrn as `user` with one -c per statement.
    std::string psql(const std::vector<std::string>& statements, const std::string& user = "") const {
        // All the statements run in one psql process and so in one client session, which lets a
        // later one see what an earlier one set. An empty `user` stands for the trust user.
        auto argv = psql_argv(user.empty() ? pg_.user_trust : user);
        for (const auto& statement : statements) {
            argv.push_back("-c");
            argv.push_back(statement);
        }
        return testkit::require(run(argv));
    }

    // psql straight to the server, as the superuser over its Unix socket.
    std::string direct(const std::string& statement) const {
        return testkit::require(testkit::run_command(
            {"timeout", "60", tool("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", pg_.socket_dir, "-p",
             std::to_string(pg_.port), "-U", pg_.superuser, "-d", pg_.database, "-c", statement}));
    }

    // A Python driver script of tests/drivers through tyrn.
    std::string driver(const std::string& script, const std::vector<std::string>& args = {},
                       std::chrono::seconds limit = 120s) const {
        // The drivers get host, port, user and database in this order, then the test's own
        // arguments. A driver that exits with another status than 0 fails in `require`, before its
        // output is compared.
        std::vector<std::string> argv = {python,         std::string(TYRN_E2E_DRIVERS) + "/" + script,
                                         "127.0.0.1",    std::to_string(port_),
                                         pg_.user_trust, pg_.database};
        argv.insert(argv.end(), args.begin(), args.end());
        return testkit::require(run(argv, limit));
    }

    // Describes the test's own server once SetUp has run; psql_argv() takes only the names and the
    // program path from it, as the port there is tyrn's.
    testkit::PostgresEnv pg_;
    std::optional<testkit::TempDir> dir_;
    std::optional<testkit::ChildProcess> tyrn_;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
    std::string unix_dir_;
    // Holds the server's directory and must outlast pg-stop in TearDown, which is given a path
    // inside it.
    std::optional<testkit::TempDir> own_;
};

// Drops only the newlines and spaces at the end, so psql's "2\n3\n" compares equal to "2\n3" and
// the line breaks between rows stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST_F(EndToEnd, PsqlQueriesStatementsAndErrorsInATransaction) {
    start();
    EXPECT_EQ(trimmed(psql({"SELECT 1"})), "1");
    // Several statements in one Query message.
    EXPECT_EQ(trimmed(psql({"SELECT 2; SELECT 3"})), "2\n3");
    // An error inside a transaction, then a rollback: the session goes on.
    auto argv = psql_argv(pg_.user_trust);
    // With the stop left on, psql would end at the division by zero and never send the ROLLBACK.
    argv[6] = "ON_ERROR_STOP=0";
    // `SELECT 5` has to be refused because the transaction has already failed; `SELECT 42` after
    // the ROLLBACK has to work in the same session.
    for (const char* statement : {"BEGIN", "SELECT 1/0", "SELECT 5", "ROLLBACK", "SELECT 42"}) {
        argv.push_back("-c");
        argv.push_back(statement);
    }
    auto output = run(argv);
    // psql's exit status is not what is tested, so the output is taken from the result or from the
    // error, whichever came back.
    const std::string text = output ? *output : output.error().output();
    EXPECT_NE(text.find("division by zero"), std::string::npos) << text;
    EXPECT_NE(text.find("current transaction is aborted"), std::string::npos) << text;
    EXPECT_NE(text.find("42"), std::string::npos) << text;
}

TEST_F(EndToEnd, PsqlCopyInBothDirectionsAndALargeResult) {
    start();
    psql({"DROP TABLE IF EXISTS e2e_copy", "CREATE TABLE e2e_copy (id int, text text)"});
    std::ofstream in(dir_->path() / "in.csv");
    for (int i = 0; i < 20000; ++i) in << i << ",row number " << i << "\n";
    // Flushes the rows to the file, which psql opens next.
    in.close();
    // `\copy` reads and writes the file in psql itself, so the rows pass through tyrn as copy data
    // in both directions instead of being read by the server.
    psql({fmt::format("\\copy e2e_copy FROM '{}' WITH (FORMAT csv)", (dir_->path() / "in.csv").string())});
    // The ids 0 to 19999 add up to 19999 * 20000 / 2 = 199990000, so a lost or doubled row shows
    // in the count or the sum.
    EXPECT_EQ(trimmed(psql({"SELECT count(*), sum(id) FROM e2e_copy"})), "20000|199990000");
    psql({fmt::format("\\copy (SELECT * FROM e2e_copy ORDER BY id) TO '{}' WITH (FORMAT csv)",
                      (dir_->path() / "out.csv").string())});
    // The files can be compared byte for byte because the query sorts by id, the order in which
    // the rows were written.
    EXPECT_EQ(read_file(dir_->path() / "out.csv"), read_file(dir_->path() / "in.csv"));
    psql({"DROP TABLE e2e_copy"});

    // 100 MB of rows through one exchange.
    auto argv = psql_argv(pg_.user_trust);
    // `-o` sends the rows to a file, so the 100 MB do not have to be collected as the command's
    // output.
    argv.insert(argv.end(), {"-o", (dir_->path() / "large.txt").string(), "-c",
                             "SELECT repeat('x', 1000) FROM generate_series(1, 100000)"});
    testkit::require(run(argv, 120s));
    // A row is 1000 letters and a newline, 1001 bytes, which makes 100,100,000 bytes in all.
    EXPECT_EQ(std::filesystem::file_size(dir_->path() / "large.txt"), 100000u * 1001u);
}

TEST_F(EndToEnd, AuthenticationByTrustMd5AndScram) {
    start();
    // Asks the server who is logged in, so it also shows that tyrn chose the entry of this very
    // user.
    EXPECT_EQ(trimmed(psql({"SELECT current_user"}, pg_.user_trust)), pg_.user_trust);
    EXPECT_EQ(trimmed(psql({"SELECT current_user"}, pg_.user_md5)), pg_.user_md5);
    EXPECT_EQ(trimmed(psql({"SELECT current_user"}, pg_.user_scram)), pg_.user_scram);
    // A wrong password is refused: MD5 with 28P01, SCRAM in the exchange.
    auto md5_argv = psql_argv(pg_.user_md5);
    md5_argv.insert(md5_argv.end(), {"-c", "SELECT 1"});
    // Built by hand and not by run(), which would pass the right password.
    std::vector<std::string> wrong_md5 = {
        "timeout", "60", "env", "PGPASSWORD=wrong", "PGSSLMODE=disable", "PGCONNECT_TIMEOUT=10"};
    wrong_md5.insert(wrong_md5.end(), md5_argv.begin(), md5_argv.end());
    // Goes in after `timeout 60`, where the command begins; the two `env` calls then nest and both
    // sets of variables reach psql.
    wrong_md5.insert(wrong_md5.begin() + 2, {"env", "PG_COLOR=never"});
    auto refused_md5 = testkit::run_command(wrong_md5);
    ASSERT_FALSE(refused_md5.has_value());
    EXPECT_NE(refused_md5.error().output().find("Invalid password"), std::string::npos) << refused_md5.error().output();
    auto argv = psql_argv(pg_.user_scram);
    argv.insert(argv.end(), {"-c", "SELECT 1"});
    std::vector<std::string> wrong = {
        "timeout", "60", "env", "PGPASSWORD=wrong", "PGSSLMODE=disable", "PGCONNECT_TIMEOUT=10"};
    wrong.insert(wrong.end(), argv.begin(), argv.end());
    auto refused = testkit::run_command(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().output().find("invalid-proof"), std::string::npos) << refused.error().output();
    // An unknown user.
    auto unknown = run({tool("psql"), "-X", "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "nobody", "-d",
                        pg_.database, "-c", "SELECT 1"});
    EXPECT_FALSE(unknown.has_value());
}

// The SQLSTATE of each refused login, as a driver sees it.
TEST_F(EndToEnd, RefusedLoginsCarryTheirSqlstate) {
    start();
    EXPECT_EQ(trimmed(driver("login_errors_check.py", {pg_.user_md5, pg_.user_scram, client_password})), "ok");
}

TEST_F(EndToEnd, TlsVerifyFullChannelBindingAndOnlyTls) {
    Options options;
    options.tls = true;
    options.only_tls = true;
    start(options);
    // The `sslmode` in `extra` is what lets these connections use TLS at all, as run() sets
    // PGSSLMODE=disable in the environment.
    const auto conninfo = [&](const std::string& user, const std::string& extra) {
        return fmt::format("host=127.0.0.1 port={} user={} dbname={} {}", port_, user, pg_.database, extra);
    };
    // verify-full checks the certificate against the CA and its name against the host 127.0.0.1.
    // That psql gets an answer at all is the proof for the client's side; `SHOW ssl` reports a
    // setting of the server.
    const std::string verified = conninfo(pg_.user_trust,
                                          fmt::format("sslmode=verify-full sslrootcert={}", pg_.ca_path));
    EXPECT_EQ(trimmed(testkit::require(run({tool("psql"), "-X", "-A", "-t", "-d", verified, "-c", "SHOW ssl"}))), "on");
    // Channel binding exists only within SCRAM, so this connection needs the SCRAM user; libpq
    // gives up if the binding is not made.
    const std::string bound = conninfo(pg_.user_scram, "sslmode=require channel_binding=require");
    EXPECT_EQ(
        trimmed(testkit::require(run({tool("psql"), "-X", "-A", "-t", "-d", bound, "-c", "SELECT current_user"}))),
        pg_.user_scram);
    // With only_tls a client that does not ask for TLS must be refused, and with a message that
    // says why.
    auto plain = run(
        {tool("psql"), "-X", "-A", "-t", "-d", conninfo(pg_.user_trust, "sslmode=disable"), "-c", "SELECT 1"});
    ASSERT_FALSE(plain.has_value());
    EXPECT_NE(plain.error().output().find("TLS session is required to proceed"), std::string::npos)
        << plain.error().output();
}

TEST_F(EndToEnd, UnixListeningSocket) {
    Options options;
    options.unix_socket = true;
    start(options);
    // A host that begins with a slash is a directory to libpq, which adds the socket's file name
    // from the port. The login uses MD5, so authentication over the Unix socket is covered too.
    EXPECT_EQ(
        trimmed(testkit::require(run({tool("psql"), "-X", "-A", "-t", "-h", unix_dir_, "-p", std::to_string(port_),
                                      "-U", pg_.user_md5, "-d", pg_.database, "-c", "SELECT 11"}))),
        "11");
}

// The control protocol shows a client by its address only.
TEST_F(EndToEnd, ClientsCommandListsAConnectedClient) {
    start();
    // Spawned and not run, because the client has to be connected while the list is asked for;
    // pg_sleep keeps its session open for 4 seconds.
    auto session = testkit::require(testkit::ChildProcess::spawn(
        {"env", "PGAPPNAME=e2e-visible-app", "PGSSLMODE=disable", tool("psql"), "-X", "-h", "127.0.0.1", "-p",
         std::to_string(port_), "-U", pg_.user_trust, "-d", pg_.database, "-c", "SELECT pg_sleep(4)"},
        dir_->path(), "sleeper"));
    // Leaves psql 1.5 seconds to connect and still falls well within its sleep of 4.
    std::this_thread::sleep_for(1500ms);
    const std::string clients = testkit::require(
        run({TYRN_CTRL_BINARY, fmt::format("127.0.0.1:{}", control_port_), "clients"}));
    // Matches the printed layout including the line break and indentation, so a change to the
    // output format of `clients` has to be made here as well.
    EXPECT_NE(clients.find("ConnectionStats {\n            address: 127.0.0.1:"), std::string::npos) << clients;
    EXPECT_TRUE(session.wait(20s).has_value());
}

TEST_F(EndToEnd, PgbenchWorkloadsAndTheirCounts) {
    start();
    const std::vector<std::string> connect = {"-h", "127.0.0.1",    "-p",        std::to_string(port_),
                                              "-U", pg_.user_trust, pg_.database};
    const auto pgbench = [&](std::vector<std::string> args, std::chrono::seconds limit = 120s) {
        std::vector<std::string> argv = {tool("pgbench")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), connect.begin(), connect.end());
        return testkit::require(run(argv, limit));
    };
    // Creates and fills the tables through tyrn; the account, teller and branch balances start at
    // zero, on which the sums at the end depend.
    pgbench({"-i", "-q", "-s", "1"});
    // The same read-only load over the simple, the extended and the prepared protocol. It changes
    // no balance, so it does not disturb the sums checked later.
    for (const std::vector<std::string>& workload :
         {std::vector<std::string>{"-n", "-S", "-c", "8", "-j", "2", "-T", "3"},
          std::vector<std::string>{"-n", "-S", "-M", "extended", "-c", "8", "-j", "2", "-T", "3"},
          std::vector<std::string>{"-n", "-S", "-M", "prepared", "-c", "8", "-j", "2", "-T", "3"}}) {
        const std::string output = pgbench(workload);
        EXPECT_NE(output.find("number of failed transactions: 0"), std::string::npos) << output;
    }
    // Empties the history so that its row count can be compared with the transactions of the next
    // run alone.
    direct("TRUNCATE pgbench_history");
    // Fifty clients share the default of 20 backends, so they have to take turns.
    const std::string output = pgbench({"-n", "-c", "50", "-j", "4", "-T", "5"});
    EXPECT_NE(output.find("number of failed transactions: 0"), std::string::npos) << output;
    std::smatch processed;
    ASSERT_TRUE(std::regex_search(output, processed, std::regex("actually processed: (\\d+)"))) << output;
    // Each transaction inserts one history row. A transaction lost or run twice on its way through
    // tyrn would make the table differ from pgbench's own count.
    EXPECT_EQ(trimmed(direct("SELECT count(*) FROM pgbench_history")), processed[1].str());
    // A transaction adds the same delta to one account, one teller and one branch and records it
    // in the history, so the four sums must agree if none was applied in part.
    EXPECT_EQ(trimmed(direct("SELECT (SELECT sum(abalance) FROM pgbench_accounts) = (SELECT sum(delta) FROM "
                             "pgbench_history) AND (SELECT sum(tbalance) FROM pgbench_tellers) = (SELECT sum(delta) "
                             "FROM pgbench_history) AND (SELECT sum(bbalance) FROM pgbench_branches) = (SELECT "
                             "sum(delta) FROM pgbench_history)")),
              "t");
}

TEST_F(EndToEnd, Psycopg3PipelinePreparedCursorAndCopy) {
    start();
    EXPECT_EQ(trimmed(driver("psycopg_check.py")), "ok");
}

TEST_F(EndToEnd, Asyncpg) {
    start();
    EXPECT_EQ(trimmed(driver("asyncpg_check.py")), "ok");
}

TEST_F(EndToEnd, CancelEndsASleepAndTheConnectionGoesOn) {
    start();
    EXPECT_EQ(trimmed(driver("cancel_check.py")), "ok");
}

TEST_F(EndToEnd, ManyClientsEachGetTheirOwnAnswers) {
    // The 50 extended-protocol clients keep their backends after their first
    // Parse: with fewer backends the last of them would wait for the first
    // to finish all their queries, for longer than the wait limit on a slow
    // machine. The 50 simple-protocol clients share the other 14.
    Options options;
    options.max_backends = 64;
    start(options);
    EXPECT_EQ(trimmed(driver("own_answers_check.py", {"100", "200"})), "ok");
}

// Forty clients over three backends on four workers: most exchanges start
// with a backend another client's session hands over.
TEST_F(EndToEnd, HandedOverBackendsServeTheirNewClientsOwnQueriesAndCancels) {
    Options options;
    options.max_backends = 3;
    start(options);
    EXPECT_EQ(trimmed(driver("handed_over_check.py", {"40", "100"}, 150s)), "ok");
}

TEST_F(EndToEnd, AShutdownUnderLoadLeavesNoClientWaiting) {
    Options options;
    options.max_backends = 3;
    start(options);
    // The driver is given tyrn's pid, which is the right process only because start() launches it
    // with `exec`.
    EXPECT_EQ(trimmed(driver("shutdown_under_load_check.py", {std::to_string(tyrn_->pid()), "60"}, 60s)), "ok");
    // Stopping is not enough: the exit status must be 0. TearDown then finds tyrn no longer
    // running and sends no further signal.
    EXPECT_EQ(tyrn_->wait(20s), std::optional<int>(0)) << "tyrn did not stop on SIGINT under load";
}

TEST_F(EndToEnd, TwoThousandClientsAtOnce) {
    Options options;
    // Two thousand clients on 30 backends need far more open files in tyrn than many systems allow
    // by default; the `ulimit` in start() makes room for them.
    options.max_backends = 30;
    start(options);
    EXPECT_EQ(trimmed(driver("many_clients_check.py", {"2000"}, 180s)), "ok");
}

TEST_F(EndToEnd, SessionModeKeepsSessionState) {
    Options options;
    options.relay_mode = "Session";
    options.max_backends = 2;
    start(options);
    // The value set in the first statement must still be there in the third, with another query
    // between them. `-q` keeps the SET from printing a line of its own.
    EXPECT_EQ(trimmed(psql({"SET work_mem TO '7MB'", "SELECT 1", "SHOW work_mem"})), "1\n7MB");
    // The next clients, on the same few backends, start from the server's
    // own settings and without the statements prepared before them.
    const std::string fresh = trimmed(direct("SHOW work_mem"));
    // At most two backends serve these four clients in turn, so they meet backends used before.
    // Each first checks that it sees neither the setting nor a prepared statement, then leaves
    // both behind for the next; a leftover would also make its PREPARE fail, as the name would be
    // taken.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(trimmed(psql({"SHOW work_mem", "SELECT count(*) FROM pg_prepared_statements", "SET work_mem TO '7MB'",
                                "PREPARE left_behind AS SELECT 1"})),
                  fresh + "\n0");
    }
}

TEST_F(EndToEnd, SmartModeKeepsTheBackendAcrossATransactionAndAfterParse) {
    Options options;
    options.max_backends = 2;
    // Shorter than the usual 30 seconds, so a client waiting for a backend that is not given back
    // fails soon.
    options.client_wait_limit = "5 sec";
    start(options);
    EXPECT_EQ(trimmed(driver("smart_mode_check.py")), "ok");
}

// Two backends for clients one after another: whatever session state a
// client made (prepared statements above all, which every driver names
// alike) is gone before the next client gets the backend.
TEST_F(EndToEnd, SessionStateDoesNotMeetTheNextClient) {
    Options options;
    options.max_backends = 2;
    start(options);
    EXPECT_EQ(trimmed(driver("prepared_reuse_check.py", {"6"})), "ok");
}

// Two tables `which`, in public and in s1, and a text that LATIN1 holds.
class StartupSettings
    : public EndToEnd
    , public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        // A skip or a fatal failure in the base only ends the base's SetUp, so it has to be
        // checked here before the server is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Runs straight on the server as the superuser, who owns the new tables; the trust user
        // the tests log in as needs the grants to read them.
        direct(
            fmt::format("CREATE SCHEMA s1; CREATE TABLE public.which (v text); INSERT INTO public.which "
                        "VALUES ('public'); CREATE TABLE s1.which (v text); INSERT INTO s1.which VALUES ('s1'); "
                        "CREATE TABLE latin AS SELECT 'caf\u00e9 \u00fcber' AS t; GRANT USAGE ON SCHEMA s1 TO {0}; "
                        "GRANT SELECT ON public.which, s1.which, latin TO {0}",
                        pg_.user_trust));
    }

    // psql through tyrn and straight to the server, with the same
    // connection string and environment.
    std::pair<std::string, std::string> both(const std::string& conninfo, const std::string& environment,
                                             const std::string& statement) {
        // Only the port differs between the two calls, so a difference in the results comes from
        // tyrn. `environment` must be one NAME=value, since `env` would take anything else for the
        // command to run; cases without a variable pass the filler `X=1`.
        const auto through = [&](std::uint16_t port) {
            auto argv = std::vector<std::string>{"env",
                                                 environment,
                                                 tool("psql"),
                                                 "-X",
                                                 "-q",
                                                 "-A",
                                                 "-t",
                                                 "-v",
                                                 "ON_ERROR_STOP=1",
                                                 "-c",
                                                 statement,
                                                 fmt::format("host=127.0.0.1 port={} user={} dbname={} {}", port,
                                                             pg_.user_trust, pg_.database, conninfo)};
            return trimmed(testkit::require(run(argv)));
        };
        // tyrn's answer first, the server's own second, the order in which the test unpacks them.
        return {through(port_), through(pg_.port)};
    }
};

TEST_P(StartupSettings, PsqlReadsWhatItReadsDirect) {
    Options options;
    options.relay_mode = GetParam();
    start(options);
    // Covers the ways a setting reaches the start-up message: `options` from the environment and
    // from the connection string, application_name, and the variables that libpq itself turns into
    // parameters, such as PGTZ and PGCLIENTENCODING.
    const struct {
        std::string conninfo, environment, statement, expected;
    } cases[] = {
        {"", "PGOPTIONS=-c search_path=s1", "SELECT v FROM which", "s1"},
        // JDBC's currentSchema sends this.
        {"options='-c search_path=s1'", "X=1", "SELECT v FROM which", "s1"},
        {"application_name=psql-app", "X=1", "SELECT current_setting('application_name')", "psql-app"},
        {"", "PGTZ=Asia/Tokyo", "SHOW TimeZone", "Asia/Tokyo"},
        {"", "PGCLIENTENCODING=LATIN1", "SHOW client_encoding", "LATIN1"},
        {"", "PGOPTIONS=-c statement_timeout=123ms", "SHOW statement_timeout", "123ms"},
    };
    for (const auto& c : cases) {
        const auto [pooled, direct_result] = both(c.conninfo, c.environment, c.statement);
        EXPECT_EQ(pooled, direct_result) << c.conninfo << " " << c.environment;
        // Equal answers alone would not do: if the setting had no effect on either path, both
        // would show the same default.
        EXPECT_EQ(pooled, c.expected) << c.conninfo << " " << c.environment;
    }
}

TEST_P(StartupSettings, DriversReadWhatTheyReadDirect) {
    Options options;
    options.relay_mode = GetParam();
    start(options);
    // The server's own port goes along so that the driver can make the same connection without
    // tyrn.
    EXPECT_EQ(trimmed(driver("settings_check.py", {std::to_string(pg_.port), "each"})), "ok");
}

// Runs the TEST_P tests of this fixture once per relay mode; the value arrives through GetParam().
INSTANTIATE_TEST_SUITE_P(Modes, StartupSettings, testing::Values("Session", "Smart"));

// One backend, clients with different settings taking turns on it.
TEST_F(StartupSettings, EachClientSeesItsOwnSettingsOnASharedBackend) {
    Options options;
    // The single backend makes the clients share it. As a TEST_F this test has no parameter, so it
    // must not call GetParam() and keeps the default mode.
    options.max_backends = 1;
    start(options);
    EXPECT_EQ(trimmed(driver("settings_check.py", {std::to_string(pg_.port), "alternate"})), "ok");
}

TEST_F(EndToEnd, LoadBalancerWithAFixedAddressIsServedByThePrimary) {
    Options options;
    options.relay_mode = "LoadBalancer";
    start(options);
    // A query marked as read-only, a plain one and one in a transaction must all be answered, in
    // order, although only one server address is configured. With `-q` the BEGIN and COMMIT print
    // nothing.
    EXPECT_EQ(trimmed(psql({"/*tyrn:readonly*/ SELECT 1", "SELECT 2", "BEGIN", "SELECT 3", "COMMIT"})), "1\n2\n3");
}

TEST_F(EndToEnd, ABackendKilledMidTransactionFailsOnlyItsClient) {
    start();
    // The connection string leads around tyrn, to the server's Unix socket as the superuser, who
    // may end the backends of other users.
    EXPECT_EQ(
        trimmed(driver("killed_backend_check.py", {fmt::format("host={} port={} user={} dbname={}", pg_.socket_dir,
                                                               pg_.port, pg_.superuser, pg_.database)})),
        "ok");
    // A new client must still be served after the kill, so the loss has not spoiled the pool.
    EXPECT_EQ(trimmed(psql({"SELECT 7"})), "7");
}

// Pipelines longer than any buffer, and errors in the middle of one: with a
// pool of 4, a pinned backend would make the later clients time out.
TEST_F(EndToEnd, PipelinesOfAnyLengthAndErrorsInsideThem) {
    Options options;
    options.max_backends = 4;
    options.client_wait_limit = "5 sec";
    start(options);
    EXPECT_EQ(trimmed(driver("pipeline_check.py", {"12"}, 120s)), "ok");
}

TEST_F(EndToEnd, CopyOverTheExtendedProtocol) {
    Options options;
    options.max_backends = 2;
    options.client_wait_limit = "5 sec";
    start(options);
    EXPECT_EQ(trimmed(driver("extended_copy_check.py", {}, 60s)), "ok");
}

TEST_F(EndToEnd, PgbenchPipelines) {
    start();
    const std::string script = (dir_->path() / "pipeline.sql").string();
    // The script puts 30 SELECTs between the pipeline commands, so pgbench sends them without
    // waiting for each answer. The stream is a temporary, closed at the end of the statement and
    // thus before pgbench reads the file.
    std::ofstream(script) << "\\startpipeline\n"
                          <<
        [] {
            std::string body;
            for (int i = 0; i < 30; ++i) body += "SELECT " + std::to_string(i) + ";\n";
            return body;
        }() << "\\endpipeline\n";
    const std::string output = testkit::require(
        run({tool("pgbench"), "-n", "-M", "extended", "-f", script, "-c", "4", "-j", "2", "-T", "3", "-h", "127.0.0.1",
             "-p", std::to_string(port_), "-U", pg_.user_trust, pg_.database},
            60s));
    EXPECT_NE(output.find("number of failed transactions: 0"), std::string::npos) << output;
}

TEST_F(EndToEnd, ListenKeepsItsBackendAndNotificationsStayWithTheirClient) {
    Options options;
    options.max_backends = 2;
    start(options);
    EXPECT_EQ(trimmed(driver("listen_check.py", {}, 60s)), "ok");
}

// The clients' extra conninfo: none, or startup settings, which take a
// client's first backend through the settings path.
class TerminatedBackends
    : public EndToEnd
    , public testing::WithParamInterface<const char*> {};

TEST_P(TerminatedBackends, RunNothingTwiceAndIdleOnesAreSkipped) {
    Options options;
    options.max_backends = 6;
    options.client_wait_limit = "5 sec";
    start(options);
    // The driver gets a superuser's connection string that goes around tyrn, then the extra
    // conninfo for its clients.
    EXPECT_EQ(trimmed(driver("terminated_check.py",
                             {fmt::format("host={} port={} user={} dbname={}", pg_.socket_dir, pg_.port, pg_.superuser,
                                          pg_.database),
                              GetParam()},
                             90s)),
              "ok");
}

INSTANTIATE_TEST_SUITE_P(Clients, TerminatedBackends, testing::Values("", "application_name=psql"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // conninfo with its `=` cannot serve as one; the name is chosen by
                             // whether the text has a first character.
                             return std::string(*info.param ? "WithApplicationName" : "WithoutSettings");
                         });

TEST_F(EndToEnd, CancelAfterTheReplyHasBegun) {
    start();
    EXPECT_EQ(trimmed(driver("cancel_rows_check.py", {}, 60s)), "ok");
}

// The same fixture under a suite name of its own, by which a test filter can pick or leave out the
// restart.
class RestartedServer : public EndToEnd {};

TEST_F(RestartedServer, ClientsRecoverWithoutRestartingTyrn) {
    start();
    // Spawned in the background, because the server has to be restarted while the load is running.
    auto load = testkit::require(
        testkit::ChildProcess::spawn({python, std::string(TYRN_E2E_DRIVERS) + "/restart_load_check.py", "127.0.0.1",
                                      std::to_string(port_), pg_.user_trust, pg_.database, "14", "8"},
                                     dir_->path(), "load"));
    // Gives the clients time to connect and get to work, so that the restart meets live sessions.
    std::this_thread::sleep_for(3s);
    restart_server();
    const auto status = load.wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << load.err();
    // Only the beginning is compared, as more text follows the `ok`. A shorter output does not
    // throw here, it just fails the comparison.
    EXPECT_EQ(load.out().substr(0, 3), "ok ") << load.out() << load.err();
    // A new client on the same tyrn process, which has not been restarted, must reach the
    // restarted server.
    EXPECT_EQ(trimmed(psql({"SELECT 8"})), "8");
}

// Connects and sends nothing, then measures how long tyrn waits before it closes the connection.
// start() writes no handshake limit into the configuration, so the one tyrn has by itself applies.
TEST_F(EndToEnd, ASilentClientIsClosedByTheHandshakeLimit) {
    start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Lies above the 70 seconds allowed below, so a tyrn that never closes makes recv return -1
    // instead of blocking the test for good.
    timeval limit{75, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const auto started = std::chrono::steady_clock::now();
    char byte = 0;
    // Returns 0 when the other side closes the connection in order; a byte received, a reset or
    // the timeout gives another value.
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(fd);
    EXPECT_EQ(got, 0) << "the connection should be closed, not time out";
    // The lower bound rules out a connection that was dropped at once, the upper one a limit that
    // takes effect late.
    EXPECT_GE(waited, 55s);
    EXPECT_LE(waited, 70s);
}

}  // namespace
