/*
 * Checks the way from YAML text to a usable Config. load_config turns text into values or an error
 * chain, check_config_consistency judges values that parsed but do not fit together, and
 * read_config_file and cgroup_cpu_quota run against real files. The loading tests mostly add lines
 * to a five-line minimal document, so the positions in the expected errors depend on its length.
 * They go through load, which hands back the Result for refusals, or through load_ok, which
 * records a failure and carries on with a default Config.
 */
#include "tyrn/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"

namespace tyrn::config {
namespace {

using config_reader::Duration;
using namespace std::chrono_literals;

// Four lines of YAML with one address and one connection. Tests that write their own
// listening_address start from this text and not from minimal_text, since a key given twice is
// refused as a duplicate field.
const std::string server_text =
    "server:\n  address: {Tcp: 'db:5432'}\n  connections:\n"
    "    - {username: u, backends: {initial: 1, min: 1, max: 2}}\n";
const std::string minimal_text = "listening_address: '0.0.0.0:8080'\n" + server_text;

// Captures stderr around the call, so that whatever loading writes there stays out of the test
// output; the captured text is dropped. GoogleTest allows one stderr capture at a time, so a
// caller must not hold a capture of its own.
errors::Result<Config, ConfigError> load(const std::string& text) {
    testing::internal::CaptureStderr();
    auto config = load_config(text);
    testing::internal::GetCapturedStderr();
    return config;
}

// For texts that must load. A refusal is recorded as a non-fatal failure with the text and its
// error chain, and the caller goes on with a default Config; ASSERT_TRUE would not compile here,
// as it returns void. config.error() is evaluated only on failure, because GoogleTest builds the
// message on that branch alone.
Config load_ok(const std::string& text) {
    auto config = load(text);
    EXPECT_TRUE(config) << text << "\n-> " << errors::chain_text(config.error());
    return config.value_or(Config{});
}

// The text sets only listening_address and server, so the other values checked here are the
// defaults.
TEST(LoadConfig, Defaults) {
    const Config config = load_ok(minimal_text);
    EXPECT_EQ(config.listening_address, ListeningAddress(TcpListen{"0.0.0.0:8080"}));
    EXPECT_EQ(config.control_address.to_string(), "127.0.0.1:1512");
    EXPECT_EQ(config.servers_retry_back_off,
              (servers_pool::back_off::BackOffConfig{5, Duration::from_secs(1), Duration::from_secs(20)}));
    // 66'560 is 65 * 1024 and 209'715'200 is 200 * 1024 * 1024. Their quotient is about 3150.8 and
    // chunks() keeps the whole part: 3150 chunks take 209,664,000 bytes, and the remaining 51,200
    // make no full chunk.
    EXPECT_EQ(config.arena.chunk_size, 66'560u);
    EXPECT_EQ(config.arena.amount, async_fixed_arena::MemorySize(async_fixed_arena::TotalSize{209'715'200}));
    EXPECT_EQ(config.arena.chunks(), 3'150u);
    EXPECT_EQ(config.relay_mode, RelayMode::Smart);
    EXPECT_EQ(config.log_level, LogLevel(logging::Level::Info));
    EXPECT_EQ(config.log_output, logging::LogOutput(logging::LogToStderr{}));
    EXPECT_EQ(config.log_colouring, LogColouring::Auto);
    EXPECT_TRUE(config.log_timestamps);
    EXPECT_FALSE(config.collector_address);
    EXPECT_EQ(config.client_wait_limit, Duration::from_secs(300));
    EXPECT_FALSE(config.accept_clients_no_backends);
    // This default depends on the machine, so it is compared with available_cpus() at run time.
    // The next check adds that it is at least one, which equality alone would not show.
    EXPECT_EQ(config.worker_threads, available_cpus());
    EXPECT_GE(config.worker_threads, 1u);
    EXPECT_FALSE(config.tls);
    // Consistency is a separate call from loading, so the defaults have to pass it on their own.
    EXPECT_TRUE(check_config_consistency(config));
}

// Two entries hold values that would not parse if they were read. ctrl_address is an unknown key,
// so its list is skipped, and "total_size: bad" is passed over because chunks_count stands beside
// it. The back-off keys are matched by name, so max_wait may come before max_wait_at.
TEST(LoadConfig, Values) {
    const Config config = load_ok(minimal_text +
                                  "ctrl_address: [not, valid, anywhere]\ncontrol_address: '[::1]:1600'\n"
                                  "relay_mode: LoadBalancer\nlog_level: {default: Warn, tyrn: Debug, relay: off}\n"
                                  "log_output: !file /tmp/x.log\nlog_colouring: 'on'\nlog_timestamps: false\n"
                                  "collector_address: '@/path/to/metrics-collector'\nclient_wait_limit: 1 min 30 sec\n"
                                  "accept_clients_no_backends: true\nworker_threads: 0\ntls: ~\n"
                                  "arena: {chunk_size: 64 KB, chunks_count: 2, total_size: bad}\n"
                                  "servers_retry_back_off: {max_wait: 15 sec, max_wait_at: 30, min_wait: 5 sec}\n");
    EXPECT_EQ(config.control_address.to_string(), "[::1]:1600");
    // Pins the number behind LoadBalancer, the third mode after Smart and Session. Reordering the
    // enumerators fails here even if the name still parses.
    EXPECT_EQ(static_cast<int>(config.relay_mode), 2);
    EXPECT_EQ(config.log_output, logging::LogOutput(logging::LogToFile{"/tmp/x.log"}));
    EXPECT_EQ(config.log_colouring, LogColouring::On);
    EXPECT_FALSE(config.log_timestamps);
    ASSERT_TRUE(config.collector_address);
    // The leading '@' marks an abstract Unix socket and is not part of its name, so name() is
    // compared without it.
    EXPECT_TRUE(config.collector_address->is_abstract());
    EXPECT_EQ(config.collector_address->name(), "/path/to/metrics-collector");
    // The parts of a duration add up: 1 min 30 sec is 60 + 30 = 90 seconds.
    EXPECT_EQ(config.client_wait_limit, Duration::from_secs(90));
    EXPECT_TRUE(config.accept_clients_no_backends);
    // An explicit 0 is kept, not replaced by the CPU count that an absent key gets.
    EXPECT_EQ(config.worker_threads, 0u);
    EXPECT_EQ(config.arena.amount, async_fixed_arena::MemorySize(async_fixed_arena::ChunksCount{2}));
    EXPECT_EQ(config.servers_retry_back_off.max_wait_at, 30u);

    // The map has entries for tyrn and relay beside the default. The tyrn entry covers the nested
    // target tyrn::config and also servers_pool, which has no entry of its own; protocol matches
    // neither entry and falls back to Warn.
    const logging::TargetLevels levels = target_levels(config.log_level);
    EXPECT_EQ(levels.level_for("tyrn::config"), logging::Level::Debug);
    EXPECT_EQ(levels.level_for("servers_pool"), logging::Level::Debug);
    EXPECT_EQ(levels.level_for("relay"), logging::Level::Off);
    EXPECT_EQ(levels.level_for("protocol"), logging::Level::Warn);
}

TEST(LoadConfig, ValueForms) {
    // Appends to minimal_text, so the extra text must not repeat a key that is already there.
    const auto read = [](const std::string& extra) { return load_ok(minimal_text + extra); };
    // A level can be a lower-case name, a capitalised name or a number, where 4 means Debug. The
    // number 6 is among the refusals below.
    for (const char* level : {"log_level: debug\n", "log_level: Debug\n", "log_level: 4\n"}) {
        EXPECT_EQ(read(level).log_level, LogLevel(logging::Level::Debug)) << level;
    }
    EXPECT_EQ(read("log_output: stdout\n").log_output, logging::LogOutput(logging::LogToStdout{}));
    // A key that merely begins with a known name counts as unknown and must not overwrite the real
    // listening_address.
    EXPECT_EQ(read("listening_address_x: 1\n").listening_address, ListeningAddress(TcpListen{"0.0.0.0:8080"}));
    const std::string server_only = server_text;
    EXPECT_EQ(load_ok("listening_address: {Tcp: '0.0.0.0:8080'}\n" + server_only).listening_address,
              ListeningAddress(TcpListen{"0.0.0.0:8080"}));
    // The key in the YAML is Unix, while the resulting type is UdsListen.
    EXPECT_EQ(load_ok("listening_address: {Unix: /run/p.sock}\n" + server_only).listening_address,
              ListeningAddress(UdsListen{"/run/p.sock"}));
    // A TCP listening address is kept as text and not searched for a port, so this loads.
    // control_address is stricter: it is parsed as a socket address, and 'localhost:1512' is
    // refused there.
    EXPECT_EQ(load_ok("listening_address: 'no-port'\n" + server_only).listening_address,
              ListeningAddress(TcpListen{"no-port"}));
    EXPECT_FALSE(read("collector_address: ~\n").collector_address);
    // Sizes count in powers of 1024: 1,048,576 / 65,536 = 16. Decimal units would give 1,000,000 /
    // 64,000, which is 15 whole chunks, so the check tells the two readings apart.
    EXPECT_EQ(read("arena: {chunk_size: 64 KB, total_size: 1 MB}\n").arena.chunks(), 16u);
}

// One row of the refusal table: the YAML to load and the complete error chain expected for it.
struct Refusal {
    std::string text;
    std::string chain;
    // GoogleTest finds this by argument-dependent lookup when it prints a parameter, and so shows
    // only the innermost cause. The text after the last arrow is taken, so chain has to contain
    // one; parse_error puts it there.
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.chain.substr(c.chain.rfind("-> ") + 3); }
};

class LoadConfigRefused : public ::testing::TestWithParam<Refusal> {};

// Compares the whole chain, wording and position included, so a reworded message needs its row
// changed as well. The ASSERT ends the test before error() is called on a Result that holds a
// Config.
TEST_P(LoadConfigRefused, WithTheErrorChain) {
    auto config = load(GetParam().text);
    ASSERT_FALSE(config) << GetParam().text;
    EXPECT_EQ(errors::chain_text(config.error()), GetParam().chain);
}

// The outer link is the same for each row, which leaves the rows to spell out only the reader's
// own message.
std::string parse_error(const std::string& reader) { return "Can't parse config file\nCaused by:\n  -> " + reader; }

INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigRefused,
    ::testing::Values(
        Refusal{"", parse_error("missing field `listening_address`")},
        Refusal{"listening_address: x\n", parse_error("missing field `server` at line 1 column 1")},
        Refusal{"server: ~\n", parse_error("missing field `connections` at line 1 column 9")},
        Refusal{"[1, 2]", parse_error("invalid type: sequence, expected struct Config at line 1 column 1")},
        Refusal{"just text",
                parse_error("invalid type: string \"just text\", expected struct Config at line 1 column 1")},
        Refusal{"a: [1\n", parse_error("end of sequence flow not found at line 2 column 1")},
        Refusal{minimal_text + "relay_mode: Smart\nrelay_mode: Smart\n",
                parse_error("duplicate field `relay_mode` at line 7 column 1")},
        Refusal{minimal_text + "relay_mode: smart\n",
                parse_error("unknown variant `smart`, expected one of `Smart`, `Session`, `LoadBalancer` at line 6 "
                            "column 13")},
        Refusal{minimal_text + "control_address: 'localhost:1512'\n",
                parse_error("invalid socket address syntax at line 6 column 18")},
        Refusal{minimal_text + "control_address: 1512\n",
                parse_error("invalid type: integer `1512`, expected socket address at line 6 column 18")},
        Refusal{minimal_text + "worker_threads: -1\n",
                parse_error("invalid value: integer `-1`, expected u64 at line 6 column 17")},
        Refusal{minimal_text + "worker_threads: 1.5\n",
                parse_error("invalid type: floating point `1.5`, expected u64 at line 6 column 17")},
        Refusal{minimal_text + "client_wait_limit: 90\n",
                parse_error("invalid type: integer `90`, expected a duration at line 6 column 20")},
        Refusal{minimal_text + "client_wait_limit: 5 Sec\n",
                parse_error("invalid value: string \"5 Sec\", expected a duration at line 6 column 20")},
        // The first bad key in document order is the one reported.
        Refusal{"log_timestamps: 1\n" + minimal_text + "relay_mode: bad\n",
                parse_error("invalid type: integer `1`, expected a boolean at line 1 column 17")},
        Refusal{minimal_text + "log_level: 6\n",
                parse_error("data did not match any variant of untagged enum LogLevel at line 6 column 12")},
        Refusal{minimal_text + "log_level: verbose\n",
                parse_error("data did not match any variant of untagged enum LogLevel at line 6 column 12")},
        Refusal{minimal_text + "log_level: {tyrn: Debug}\n",
                parse_error("data did not match any variant of untagged enum LogLevel at line 6 column 12")},
        Refusal{minimal_text + "log_output: {file: /tmp/x}\n",
                parse_error("invalid type: map, expected `stdout`, `stderr` or a tagged value `!file PATH` at line 6 "
                            "column 13")},
        Refusal{
            minimal_text + "log_output: journal\n",
            parse_error("unknown variant `journal`, expected one of `stdout`, `stderr`, `file` at line 6 column 13")},
        Refusal{minimal_text + "log_colouring: always\n",
                parse_error("unknown variant `always`, expected one of `off`, `on`, `auto` at line 6 column 16")},
        Refusal{"listening_address: {}\n" + server_text, parse_error("No protocol provided at line 1 column 20")},
        Refusal{"listening_address: {tCP: 'a:1'}\n" + server_text,
                parse_error("Unknown protocol 'tCP' at line 1 column 21")},
        Refusal{"listening_address: {Tcp: 'a:1', Uds: /s}\n" + server_text,
                parse_error("Only one address must be provided, either TCP or UDS at line 1 column 33")},
        Refusal{"listening_address: {Tcp: 'a:1', other: 1}\n" + server_text,
                parse_error("Only one address must be provided, either TCP or UDS at line 1 column 33")},
        Refusal{
            "listening_address: 8080\n" + server_text,
            parse_error("invalid type: integer `8080`, expected Either a string or an enum with Tcp(string)/Uds(path) "
                        "entries at line 1 column 20")},
        Refusal{minimal_text + "collector_address: ''\n",
                parse_error("Unix address can not be empty at line 6 column 20")},
        Refusal{minimal_text + "collector_address: '/" + std::string(108, 'a') + "'\n",
                parse_error("Low-level address parsing error at line 6 column 20")},
        Refusal{minimal_text + "arena: ~\n", parse_error("missing field `chunk_size` at line 6 column 8")},
        Refusal{minimal_text + "arena: {chunk_size: 65536, chunks_count: 1}\n",
                parse_error("invalid type: integer `65536`, expected a string at line 6 column 21")},
        Refusal{minimal_text + "arena: {chunk_size: 64 kb, chunks_count: 1}\n",
                parse_error("Can't parse \"64 kb\" as bytes amount: Initial parsing error. at line 6 column 21")},
        Refusal{minimal_text + "arena: {chunk_size: 64 KB, total_size: 1000}\n",
                parse_error("data did not match any variant of untagged enum MemorySize at line 6 column 8")},
        Refusal{minimal_text + "arena: {chunk_size: 64 KB}\n",
                parse_error("data did not match any variant of untagged enum MemorySize at line 6 column 8")},
        Refusal{minimal_text + "arena: 5\n",
                parse_error("invalid type: integer `5`, expected struct ArenaBuilder at line 6 column 8")},
        Refusal{minimal_text + "servers_retry_back_off:\n",
                parse_error("missing field `max_wait_at` at line 7 column 1")},
        Refusal{minimal_text + "servers_retry_back_off: {max_wait_at: 1, min_wait: 1s, max_wait: 2s}\n",
                parse_error("invalid value: integer `1`, expected `max_wait_at` of 0 or at least 2 at line 6 column "
                            "39")}));

// A minimum of 2 and a maximum of 1 each parse, so load_ok succeeds and the contradiction shows
// only in the consistency check. The chain runs from the server through the connection to the pool
// limits; "db None" appears because the connection names no database.
TEST(CheckConfigConsistency, WrapsTheServerError) {
    const Config config = load_ok(
        "listening_address: x\nserver:\n  address: {Unix: /s}\n  connections:\n"
        "    - {username: u, backends: {initial: 0, min: 2, max: 1}}\n");
    auto checked = check_config_consistency(config);
    ASSERT_FALSE(checked);
    EXPECT_EQ(errors::chain_text(checked.error()),
              "Server configuration is inconsistent\nCaused by:\n"
              "  -> A connection (user \"u\", db None) is misconfigured\n"
              "  -> The maximum amount of backends (1) is lesser than the minimum (2)");
}

TEST(ReadConfigFile, ReadsTextAndRefusesTheRest) {
    // The process id keeps test runs at the same time from sharing, and removing, one directory.
    const auto dir = std::filesystem::temp_directory_path() / ("tyrn-config-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto good = dir / "good.yaml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(good) << minimal_text;
    auto text = read_config_file(good.string());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, minimal_text);

    const auto bad = dir / "bad.yaml";
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this file can be read but not
    // accepted as text.
    std::ofstream(bad) << "a: \xff\xfe\n";
    EXPECT_EQ(errors::chain_text(read_config_file(bad.string()).error()),
              "Can't read config file\nCaused by:\n  -> stream did not contain valid UTF-8");
    // A path that does not exist gives the same kind, ReadConfig, as the directory below.
    auto missing = read_config_file((dir / "missing.yaml").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ConfigError::Kind::ReadConfig);
    // A path that opens but cannot be read is no empty file.
    auto directory = read_config_file(dir.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), ConfigError::Kind::ReadConfig);
    std::filesystem::remove_all(dir);
}

// A FIFO, a device and a file beyond the size limit are refused at once:
// none of them may stall or swell the reading task.
TEST(ReadConfigFile, OnlyARegularFileUpToTheLimit) {
    testkit::TempDir dir = testkit::require(testkit::TempDir::create("tyrn-config-test"));
    // Makes a file of an exact size without writing its content. The stream creates it empty,
    // since resize_file needs an existing file, and growing it fills it with zero bytes. Those are
    // valid UTF-8, so size alone decides the outcome.
    auto sized = [&](const std::string& name, std::uintmax_t size) {
        const auto file = dir / name;
        std::ofstream(file) << "";
        std::filesystem::resize_file(file, size);
        return file.string();
    };
    // The limit is inclusive: 64 MiB, or 67,108,864 bytes, is read in full, and one byte more is
    // refused.
    const auto at_limit = read_config_file(sized("at-limit.yaml", max_config_file_size));
    ASSERT_TRUE(at_limit) << errors::chain_text(at_limit.error());
    EXPECT_EQ(at_limit->size(), max_config_file_size);
    const auto beyond = read_config_file(sized("beyond.yaml", max_config_file_size + 1));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(errors::chain_text(beyond.error()),
              "Can't read config file\nCaused by:\n  -> the file is larger than 64 MiB");

    const auto fifo = (dir / "fifo.yaml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none. The
    // call runs on its own thread, so that a block shows up as a timeout and not as a test that
    // hangs.
    auto reading = std::async(std::launch::async, [&] { return read_config_file(fifo); });
    // Reached only when the reader is stuck; without the release, reading.get() would wait
    // forever. O_NONBLOCK keeps this open from blocking in its turn when no reader is there.
    if (reading.wait_for(5s) != std::future_status::ready) {
        // Let the blocked reader go: a writer that closes at once ends its read.
        close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    const auto from_fifo = reading.get();
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(errors::chain_text(from_fifo.error()), "Can't read config file\nCaused by:\n  -> not a regular file");

    // This device never reaches an end and reports a size of 0, so a size check alone would not
    // stop it; the file type does.
    const auto device = read_config_file("/dev/zero");
    ASSERT_FALSE(device);
    EXPECT_EQ(errors::chain_text(device.error()), "Can't read config file\nCaused by:\n  -> not a regular file");
}

// In cgroup v2, cpu.max holds a quota and a period, or max for no limit, and quota / period is the
// number of CPUs. The tightest limit from the process's group up to the root decides, and 0 means
// that none was found.
TEST(AvailableCpus, CgroupQuotaOfTheProcessGroupAndItsAncestors) {
    const auto root = std::filesystem::temp_directory_path() / ("tyrn-cgroup-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "service" / "worker");
    // The root and the worker group set no limit, while service between them allows 300000 /
    // 100000 = 3 CPUs.
    std::ofstream(root / "cpu.max") << "max 100000\n";
    std::ofstream(root / "service" / "cpu.max") << "300000 100000\n";
    std::ofstream(root / "service" / "worker" / "cpu.max") << "max 100000\n";
    const std::string r = root.string();
    // The limit set on a parent group bounds the process's own group.
    EXPECT_EQ(cgroup_cpu_quota("1:name=systemd:/x\n0::/service/worker\n", r), 3u);
    // 1.5 CPUs are rounded down to 1, which is also tighter than the parent's 3.
    std::ofstream(root / "service" / "worker" / "cpu.max") << "150000 100000\n";
    EXPECT_EQ(cgroup_cpu_quota("0::/service/worker\n", r), 1u);
    // Half a CPU would round down to 0, the value for no limit, so the result is raised to 1.
    std::ofstream(root / "service" / "worker" / "cpu.max") << "50000 100000\n";
    EXPECT_EQ(cgroup_cpu_quota("0::/service/worker\n", r), 1u);
    // The root's file says max. The missing group below has no files of its own, which again
    // leaves only the root's.
    EXPECT_EQ(cgroup_cpu_quota("0::/\n", r), 0u);
    EXPECT_EQ(cgroup_cpu_quota("0::/missing/group\n", r), 0u);
    // Only a line starting with "0::" names the v2 group. This is a v1 line, so its path is not
    // looked up, although /service has a limit.
    EXPECT_EQ(cgroup_cpu_quota("3:cpu,cpuacct:/service\n", r), 0u);
    std::filesystem::remove_all(root);
}

// The connection number is printed as it is passed, 2 as #2, with no shift to counting from one.
TEST(ConfigError, Displays) {
    EXPECT_EQ(ConfigError::no_password_for_auth(2, servers_pool::config::ClientAuthMethod::Md5).message(),
              "Connection #2. Authentication method (md5) requires a password, but no password has been provided");
    EXPECT_EQ(ConfigError::duplicate_connection("u", "d").message(),
              "Duplicated username (u) and database (d) pair encountered");
}

}  // namespace
}  // namespace tyrn::config
