// Runs the built `tyrn` program in a scratch directory and checks what it
// prints, logs and exits with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/files.hpp"
#include "testkit/loopback_client.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::read_file;

// Bounds the wait in exit_status. A run that has not ended by then gives -1, which no test
// expects, so a hang shows as a wrong status.
constexpr auto exit_limit = 20s;
// Bounds the waits on a running tyrn: for its control port, for a log line, and for the warning in
// the early signal test.
constexpr auto ready_limit = 20s;

// Replaces what the file held. The unnamed stream is destroyed at the end of the statement, so the
// text is flushed and the file closed before the caller goes on to start or signal tyrn.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One run of the program in `dir`; killed by its pid if it still runs when
// the object goes.
testkit::ChildProcess start_tyrn(const std::filesystem::path& dir, std::vector<std::string> args) {
    // The program's own path has to come first, as argv[0]. `args` is a copy, so the caller's list
    // stays as it was.
    args.insert(args.begin(), TYRN_BINARY);
    return testkit::require(testkit::ChildProcess::spawn(args, dir, "tyrn"));
}

// The exit status, or -1 when it did not exit within the limit.
int exit_status(testkit::ChildProcess& tyrn) { return tyrn.wait(exit_limit).value_or(-1); }

// `status` comes from exit_status, so -1 here means that the run did not end in time.
struct Finished {
    int status;
    std::string out;
    std::string err;
};

// For runs that are expected to end by themselves. The status is waited for before out() and err()
// are read, so both texts are complete unless the status is -1.
Finished run_to_end(const std::filesystem::path& dir, std::vector<std::string> args) {
    auto tyrn = start_tyrn(dir, std::move(args));
    const int status = exit_status(tyrn);
    return {status, tyrn.out(), tyrn.err()};
}

// A loopback TCP socket, bound (and listening when asked).
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays zero in the bind call, which makes the kernel choose a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (listening) listen(fd_, 4);
        socklen_t length = sizeof address;
        // Reads back the address the kernel gave. The port arrives in network byte order, hence
        // the ntohs.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { close(fd_); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

using testkit::connect_loopback;

// Waits until the control listener accepts connections.
bool wait_control_ready(std::uint16_t port, testkit::ChildProcess& tyrn) {
    // Kept apart from the result of wait_for, because the polling also stops when tyrn has exited.
    // Only an accepted connection sets it, so an early exit returns false at once instead of using
    // up the whole limit.
    bool ready = false;
    testkit::wait_for(
        [&] {
            ready = testkit::loopback_accepts(port);
            return ready || tyrn.try_wait().has_value();
        },
        ready_limit);
    return ready;
}

// One control command frame (length 4, then the command's index) and its
// reply frame; nullopt when the connection ended first.
std::optional<std::vector<std::uint8_t>> control_command(std::uint16_t port, std::uint8_t index) {
    // Each command uses a connection of its own, closed on every path out of the function.
    auto fd = connect_loopback(port);
    if (!fd) return std::nullopt;
    // Both numbers are little-endian, and the length counts only the four bytes after it. Quit,
    // for instance, is 4 0 0 0 2 0 0 0.
    const std::array<std::uint8_t, 8> frame = {4, 0, 0, 0, index, 0, 0, 0};
    if (write(*fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        close(*fd);
        return std::nullopt;
    }
    // Without a receive timeout, a tyrn that accepts but never replies would hang the test. After
    // 5 seconds without data, read returns -1 and the caller gets nullopt.
    timeval limit{5, 0};
    setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> reply;
    std::array<std::uint8_t, 256> chunk{};
    // TCP may deliver the reply in pieces, so chunks are gathered until the length in the first
    // four bytes is satisfied.
    for (;;) {
        if (reply.size() >= 4) {
            // The top byte is made unsigned before its shift, since a value of 128 or more moved
            // up 24 bits does not fit a signed int. The bytes 12 0 0 0 give 12, so reading ends
            // once 16 bytes are there.
            const std::uint32_t length = reply[0] | reply[1] << 8 | reply[2] << 16 | std::uint32_t(reply[3]) << 24;
            if (reply.size() >= 4 + length) break;
        }
        const ssize_t got = read(*fd, chunk.data(), chunk.size());
        // Zero is an orderly close, a negative value an error or the timeout. A reply cut short is
        // dropped, not returned in part.
        if (got <= 0) {
            close(*fd);
            return std::nullopt;
        }
        reply.insert(reply.end(), chunk.begin(), chunk.begin() + got);
    }
    close(*fd);
    return reply;
}

// The command indexes that the tests pass to control_command, which puts them in the fifth byte of
// the frame.
constexpr std::uint8_t clients_index = 0;
constexpr std::uint8_t quit_index = 2;

// Waits until the log file holds a line containing `text`.
bool wait_logged(const std::filesystem::path& log, const std::string& text) {
    // The whole log is read again on each poll, so a line written before the call counts too. To
    // see a second occurrence of the same line, use count_of.
    return testkit::wait_for([&] { return read_file(log).find(text) != std::string::npos; }, ready_limit);
}

// Asks the program itself, in a directory of its own. The prefix is skipped and the 40 hex digits
// kept. If the output is shorter than the prefix, substr throws std::out_of_range.
std::string commit_id() {
    testkit::TempDir dir = testkit::TempDir::create("tyrn-process").value();
    const auto run = run_to_end(dir.path(), {"--commit-id"});
    return run.out.substr(std::strlen("Commit ID: "), 40);
}

// GoogleTest builds a new object of this class for each test, so every test has its own directory,
// log file and pair of ports.
class Process : public testing::Test {
protected:
    void SetUp() override { dir_.emplace(testkit::TempDir::create("tyrn-process").value()); }

    std::filesystem::path path(const std::string& name) const { return *dir_ / name; }

    // A file that starts: control and client ports on loopback, a small arena,
    // log lines to tyrn.log.
    std::string config_text(const std::string& extra = "", const std::string& more_entries = "") const {
        // The port members are read at the time of the call, so a test that changes them must
        // build and write the text again. `extra` holds whole top-level lines. `more_entries`
        // continues the connections list and needs the same four-space indent as alice's entry.
        return "control_address: '127.0.0.1:" + std::to_string(control_port_) + "'\n" +
               "listening_address: '127.0.0.1:" + std::to_string(listen_port_) + "'\n" +
               "arena: {chunk_size: '1 KB', chunks_count: 4}\n" + "log_output: !file " + path("tyrn.log").string() +
               "\n" + extra +
               "server:\n  address: {Tcp: 'localhost:5432'}\n  connections:\n"
               "    - {username: alice, password: secret, backends: {initial: 0, min: 0, max: 2}}\n" +
               more_entries;
    }

    std::optional<testkit::TempDir> dir_;
    // Tests may assign other ports before they call config_text, as BusyAddressesEndStartUp and
    // LogLinesFollowTheLayout do.
    std::uint16_t control_port_ = testkit::free_loopback_port();
    std::uint16_t listen_port_ = testkit::free_loopback_port();
};

// The directory is empty, and the second argument list even names a file that does not exist. Exit
// status 0 with nothing on stderr therefore shows that no configuration was needed.
TEST_F(Process, CommitIdIsPrintedWithoutReadingTheFile) {
    for (const auto& args :
         {std::vector<std::string>{"--commit-id"}, std::vector<std::string>{"--commit-id", "-c", "missing.yaml"}}) {
        const auto run = run_to_end(dir_->path(), args);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(std::regex_match(run.out, std::regex("Commit ID: [0-9a-f]{40}\n"))) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(Process, VersionAndHelp) {
    // The expected hash comes from a separate --commit-id run, so the test needs no pinned hash
    // and checks that both options report the same commit.
    const auto version = run_to_end(dir_->path(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tyrn 1.5.3, commit " + commit_id() + "\n");

    // Help is checked piece by piece, which leaves its order and line breaks free to change.
    const auto help = run_to_end(dir_->path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"Ulmar Connection Pool", "-c,--config", "<cfg-path>", "config.yaml", "Path to configuration file",
          "--commit-id", "Print commit id and exit", "Prints help information", "Prints version information"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " in\n" << help.out;
    }
    EXPECT_EQ(help.err, "");
}

// The report must name the rejected option and also mention a valid one, --config. Nothing may go
// to stdout.
TEST_F(Process, UnknownOptionIsAUsageError) {
    const auto run = run_to_end(dir_->path(), {"--frobnicate"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--frobnicate"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--config"), std::string::npos) << run.err;
}

// `report` is compared with the whole of stderr, so a missing or additional cause fails the case
// as well.
struct FailureCase {
    const char* name;
    std::string file;  // empty: no file at all
    std::string report;
};

TEST_F(Process, StartUpFailuresAreReported) {
    // Ends inside the connections list, so a case can add a second entry just by appending another
    // indented item.
    const std::string entries =
        "listening_address: '127.0.0.1:1'\n"
        "server:\n  address: {Tcp: 'localhost:5432'}\n  connections:\n"
        "    - {username: alice, password: secret, backends: {initial: 0, min: 0, max: 2}}\n";
    const std::string log_here = "log_output: !file " + path("tyrn.log").string() + "\n";
    // The invalid bytes of the second case stand in a YAML comment, so only the encoding can be at
    // fault. In the case after next, alice is valid and bob asks for 5 connections with a maximum
    // of 2, which is the innermost cause. His database prints as Some("b"); the connector case
    // leaves it out and gets None.
    const std::vector<FailureCase> cases = {
        {"missing file", "",
         "Error: Can't load configuration file config.yaml\n\nCaused by:\n"
         "    0: Can't read config file\n    1: No such file or directory (os error 2)\n"},
        {"not UTF-8", "# \xff\xfe\n" + entries,
         "Error: Can't load configuration file config.yaml\n\nCaused by:\n"
         "    0: Can't read config file\n    1: stream did not contain valid UTF-8\n"},
        {"zero workers", "worker_threads: 0\n" + entries, "Error: Worker threads cannot be set to 0\n"},
        {"second entry invalid",
         log_here + entries +
             "    - {username: bob, database: b, password: p, backends: {initial: 5, min: 1, max: 2}}\n",
         "Error: Configuration file config.yaml is inconsistent\n\nCaused by:\n"
         "    0: Server configuration is inconsistent\n"
         "    1: A connection (user \"bob\", db Some(\"b\")) is misconfigured\n"
         "    2: The initial amount of connection (5) is greater than the maximum (2)\n"},
        {"entry connector",
         log_here + entries +
             "    - {username: bob, password: p, backends: {initial: 0, min: 0, max: 1},"
             " tls_client: {root_certificates: [{PEM: missing.pem}]}}\n",
         "Error: Initializing connection pool\n\nCaused by:\n"
         "    0: TLS client setup for a connection user bob, database None\n"
         "    1: Failed to add root certificates\n"
         "    2: Unable to load an X509 certificate at missing.pem\n"
         "    3: No such file or directory (os error 2)\n"},
        {"log file unusable", "log_output: !file " + path("no-such-dir/tyrn.log").string() + "\n" + entries,
         "Error: Can't open log file `" + path("no-such-dir/tyrn.log").string() +
             "` for writing: No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        // All cases share one directory. Without this removal, a case with no file could pick up
        // the one written by the case before it.
        std::filesystem::remove(path("config.yaml"));
        if (!c.file.empty()) write_file(path("config.yaml"), c.file);
        // No -c is given, so the program looks for config.yaml in its working directory, the name
        // that the reports show.
        const auto run = run_to_end(dir_->path(), {});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, c.report) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST_F(Process, BusyAddressesEndStartUp) {
    // One listening socket serves both halves of the test: tyrn's client port collides with it
    // first, then its control port.
    LoopbackSocket taken(true);
    listen_port_ = taken.port();
    write_file(path("tyrn.yaml"), config_text());
    const auto listening = run_to_end(dir_->path(), {"-c", "tyrn.yaml"});
    EXPECT_EQ(listening.status, 1);
    EXPECT_EQ(listening.err, "Error: Can't bind to 127.0.0.1:" + std::to_string(taken.port()) +
                                 "\n\nCaused by:\n    Address already in use (os error 98)\n");

    // The client port is set to a free one again, so the second run can collide only on the
    // control address.
    listen_port_ = testkit::free_loopback_port();
    control_port_ = taken.port();
    write_file(path("tyrn.yaml"), config_text());
    const auto control = run_to_end(dir_->path(), {"-c", "tyrn.yaml"});
    EXPECT_EQ(control.status, 1);
    // rfind with position 0 matches only at the very start, so this compares a prefix. The causes
    // after the binding line are left open.
    EXPECT_EQ(control.err.rfind("Error: Controls error\n\nCaused by:\n    0: Socket binding to 127.0.0.1:" +
                                    std::to_string(taken.port()) + " error\n",
                                0),
              0u)
        << control.err;
}

// A control connection that stays open, idle, until the test ends.
class IdleControlConnection {
public:
    explicit IdleControlConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}
    ~IdleControlConnection() {
        // There is a descriptor to close only if the connection was made, so tests check
        // connected() before relying on the session.
        if (fd_) close(*fd_);
    }
    IdleControlConnection(const IdleControlConnection&) = delete;
    IdleControlConnection& operator=(const IdleControlConnection&) = delete;
    bool connected() const { return fd_.has_value(); }

private:
    std::optional<int> fd_;
};

// Open control sessions end quietly when the pooler stops.
void expect_no_error_line(const std::string& log) { EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log; }

// The idle session is still open when the exit status is taken, so this also shows that an open
// control connection does not hold up the stop.
TEST_F(Process, QuitCommandStopsWithStatusZero) {
    write_file(path("tyrn.yaml"), config_text());
    auto tyrn = start_tyrn(dir_->path(), {"-c", "tyrn.yaml"});
    ASSERT_TRUE(wait_control_ready(control_port_, tyrn)) << tyrn.err();
    IdleControlConnection idle(control_port_);
    ASSERT_TRUE(idle.connected());
    const auto clients = control_command(control_port_, clients_index);
    ASSERT_TRUE(clients);
    // With no client connected, the reply is the length 12 followed by twelve zero bytes, 16 in
    // all.
    EXPECT_EQ(*clients, (std::vector<std::uint8_t>{12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    control_command(control_port_, quit_index);  // the reply may not come: the process is stopping
    EXPECT_EQ(exit_status(tyrn), 0) << tyrn.err();
    EXPECT_EQ(tyrn.err(), "");
    // Read after the process has ended, so no line can still be on its way.
    const std::string log = read_file(path("tyrn.log"));
    EXPECT_NE(log.find("[INFO] [tyrn::incoming_helper] Stop accepting new clients\n"), std::string::npos) << log;
    expect_no_error_line(log);
}

// The same stop as by the quit command, but asked for with a signal while a control session is
// open.
TEST_F(Process, InterruptStopsWithStatusZero) {
    write_file(path("tyrn.yaml"), config_text());
    auto tyrn = start_tyrn(dir_->path(), {"-c", "tyrn.yaml"});
    ASSERT_TRUE(wait_control_ready(control_port_, tyrn)) << tyrn.err();
    IdleControlConnection idle(control_port_);
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(control_command(control_port_, clients_index));  // the idle session has started by now
    tyrn.signal(SIGINT);
    EXPECT_EQ(exit_status(tyrn), 0) << tyrn.err();
    EXPECT_EQ(tyrn.err(), "");
    expect_no_error_line(read_file(path("tyrn.log")));
}

// Each search starts one character after the last hit, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The warning about guest serves as a counter. It is logged when a configuration is taken up, so
// one occurrence means start-up alone and two mean start-up and one reload. Guest is connection #2
// because config_text puts alice first.
TEST_F(Process, ReloadAppliesAGoodFileAndLogsABadOne) {
    const std::string open_entry = "    - {username: guest, backends: {initial: 0, min: 0, max: 1}}\n";
    const std::string warning =
        "[WARN] [tyrn::auth_users] Connection #2 (user \"guest\", db None) has no password and no client_auth";
    write_file(path("tyrn.yaml"), config_text("", open_entry));
    auto tyrn = start_tyrn(dir_->path(), {"-c", "tyrn.yaml"});
    ASSERT_TRUE(wait_control_ready(control_port_, tyrn)) << tyrn.err();
    const auto log = path("tyrn.log");

    EXPECT_EQ(count_of(read_file(log), warning), 1u) << read_file(log);

    // Signals are handled at some later moment, so both reload lines are awaited before the
    // warnings are counted. The file is unchanged here: a good file is applied again even so.
    tyrn.signal(SIGUSR1);
    EXPECT_TRUE(wait_logged(log, "[INFO] [tyrn] Reloaded configuration file tyrn.yaml\n")) << read_file(log);
    EXPECT_TRUE(wait_logged(log, "[INFO] [tyrn::incoming_helper] Incoming parameters updated\n")) << read_file(log);
    EXPECT_EQ(count_of(read_file(log), warning), 2u) << read_file(log);

    // The bracket is never closed, so the file is not valid YAML. The reload must log the error
    // and leave the process running on the configuration it has.
    write_file(path("tyrn.yaml"), "server: [broken\n");
    tyrn.signal(SIGUSR1);
    EXPECT_TRUE(wait_logged(log, "[ERROR] [tyrn] Can't load configuration file tyrn.yaml\nCaused by:\n"))
        << read_file(log);

    EXPECT_TRUE(control_command(control_port_, clients_index));  // still serving
    control_command(control_port_, quit_index);
    EXPECT_EQ(exit_status(tyrn), 0) << tyrn.err();
}

// Start-up between its first log line and the reload task takes a while when
// many SCRAM secrets are to be made; a SIGUSR1 then must not end the process.
TEST_F(Process, EarlySigusr1DoesNotEndTheProcess) {
    // Guest's missing password produces the log line that the loop below waits for. The 200
    // entries after it make the rest of start-up long enough to hit.
    std::string entries = "    - {username: guest, backends: {initial: 0, min: 0, max: 1}}\n";
    for (int i = 0; i < 200; ++i) {
        entries +=
            "    - {username: user" + std::to_string(i) +
            ", password: secret, client_auth: {method: scram-sha-256}, backends: {initial: 0, min: 0, max: 1}}\n";
    }
    write_file(path("tyrn.yaml"), config_text("", entries));
    auto tyrn = start_tyrn(dir_->path(), {"-c", "tyrn.yaml"});
    const auto log = path("tyrn.log");
    const auto deadline = Clock::now() + ready_limit;
    // Polls every millisecond, because the signal has to land after this warning and before
    // start-up is over. The loop also ends if the process exits or the limit passes; the check of
    // the control port then reports it.
    while (Clock::now() < deadline && !tyrn.try_wait() &&
           read_file(log).find("has no password and no client_auth") == std::string::npos) {
        std::this_thread::sleep_for(1ms);
    }
    tyrn.signal(SIGUSR1);
    ASSERT_TRUE(wait_control_ready(control_port_, tyrn)) << tyrn.err();
    tyrn.signal(SIGINT);
    EXPECT_EQ(exit_status(tyrn), 0) << tyrn.err();
    // No reload may follow, which shows that the early signal was dropped and not kept for later.
    EXPECT_EQ(count_of(read_file(log), "Reloaded configuration file"), 0u) << read_file(log);
}

TEST_F(Process, LogLinesFollowTheLayout) {
    // Level, module path in lower case, then some text, as in "[INFO] [tyrn] Reloaded
    // configuration file tyrn.yaml". The second pattern wants a time with milliseconds and a
    // further part in one more bracket before these.
    const std::regex plain(R"(\[(ERROR|WARN|INFO|DEBUG|TRACE)\] \[[a-z_:]+\] .+)");
    const std::regex stamped(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\]]+\] \[(ERROR|WARN|INFO|DEBUG|TRACE)\] \[[a-z_:]+\] .+)");
    for (const bool timestamps : {false, true}) {
        control_port_ = testkit::free_loopback_port();
        listen_port_ = testkit::free_loopback_port();
        write_file(path("tyrn.yaml"), config_text(timestamps ? "log_timestamps: true\n" : "log_timestamps: false\n"));
        auto tyrn = start_tyrn(dir_->path(), {"-c", "tyrn.yaml"});
        ASSERT_TRUE(wait_control_ready(control_port_, tyrn)) << tyrn.err();
        tyrn.signal(SIGINT);
        ASSERT_EQ(exit_status(tyrn), 0) << tyrn.err();

        // Both rounds use the same log path. The second run has to start the file afresh, or the
        // unstamped lines of the first round would fail the stamped pattern.
        std::istringstream lines(read_file(path("tyrn.log")));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            // Lines that continue an error report carry no level or module, so they are neither
            // matched nor counted.
            if (line.rfind("Caused by:", 0) == 0 || line.rfind("  -> ", 0) == 0) continue;
            ++count;
            EXPECT_TRUE(std::regex_match(line, timestamps ? stamped : plain)) << line;
        }
        // Keeps an empty or nearly empty log from passing without any line having been checked.
        EXPECT_GE(count, 2u) << "timestamps " << timestamps;
    }
}

}  // namespace
