// Random mutations of configuration files through the whole reader: every
// one must be read or refused within a second of processor time.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/bytes.hpp"
#include "testkit/cpu_limit.hpp"
#include "tyrn/config/config.hpp"
#include "tyrn/config/example_config.hpp"

namespace {

using namespace std::chrono_literals;

// Configurations as the tests write them, of both layouts, and texts that
// once made the reader hang or swell.
std::vector<std::string> seed_files() {
    // Each level names the one below it four times, so a short text stands for a large tree. l0
    // holds 10 items, l1 stands for 40, and l5 for 10 * 4^5 = 10240, if a reader expands every
    // alias.
    std::string aliases = "unknown_key:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 6; ++level) {
        const std::string previous = "*l" + std::to_string(level - 1);
        aliases += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + previous + ", " + previous +
                   ", " + previous + ", " + previous + "]\n";
    }
    return {
        std::string(tyrn::config::EXAMPLE_CONFIG),
        "listening_address: '0.0.0.0:8080'\n"
        "server:\n  address: {Tcp: 'db:5432'}\n  connections:\n"
        "    - {username: u, backends: {initial: 1, min: 1, max: 2}}\n"
        "ctrl_address: [not, valid, anywhere]\ncontrol_address: '[::1]:1600'\n"
        "relay_mode: LoadBalancer\nlog_level: {default: Warn, tyrn: Debug, relay: off}\n"
        "log_output: !file /tmp/x.log\nlog_colouring: 'on'\nlog_timestamps: false\n"
        "collector_address: '@/path/to/metrics-collector'\nclient_wait_limit: 1 min 30 sec\n"
        "accept_clients_no_backends: true\nworker_threads: 0\ntls: ~\n"
        "arena: {chunk_size: 64 KB, chunks_count: 2, total_size: bad}\n"
        "servers_retry_back_off: {max_wait: 15 sec, max_wait_at: 30, min_wait: 5 sec}\n",
        "listening_address: !Unix /tmp/s\nserver:\n"
        "  patroni:\n    cluster_name: c\n    nodes:\n      - {dbms_address: {Tcp: 'n1:5432'}, rest_url: 'http://n1:8008'}\n"
        "  connections:\n"
        "    - username: u\n      password: p\n      database: d\n      backends: {initial: 0, min: 1, max: 1}\n"
        "      options: {search_path: '1'}\n      client_auth: {method: Scram-Sha-256, password: cp}\n"
        "      tls_client: {only_tls: true}\n"
        "    - username: v\n      backends: {initial: 0, min: 0, max: 1}\n      client_auth: {method: MD5}\n",
        "listening_address: '127.0.0.1:6432'\nserver:\n"
        "  vintrel:\n    ip: '::1'\n    hello_retry_interval: 9s\n    readonly_statements_poll_period: 20s\n"
        "    udp: {}\n  address: {Unix: /run/s}\n  connections:\n"
        "    - {username: a, backends: {initial: 0, min: 0, max: 1}}\n",
        "listening_address: '0.0.0.0:8080'\nservers:\n  - {host: db, port: 5432}\n"
        "authentication: {method: trust}\n",
        ",o",
        aliases,
    };
}

// Pieces that YAML gives a meaning to.
constexpr std::string_view yaml_pieces[] = {
    ":",           ": ", "-",  "- ", "[", "]",  "{",    "}",   ",",  "&a ",  "*a",   "&b ",  "*b",           "!",
    "!!str ",      "?",  "? ", "|",  ">", "'",  "\"",   "#",   "\n", " ",    "  ",   "\t",   "---",          "...",
    "%YAML 1.2\n", "<<", "~",  "@",  "`", "\\", "0x1f", "1e9", "-1", "null", "true", "\r\n", "\xef\xbb\xbf", "\xff",
};

// Copies one seed and applies one to eight random edits, each working on the result of the one
// before. The seeds stay unchanged. The list must not be empty, because index 0 is read even then.
std::string mutated(const std::vector<std::string>& seeds, std::mt19937_64& random) {
    // Gives an index from 0 to n - 1. Zero is handled apart because n - 1 would wrap round to the
    // largest size_t.
    auto below = [&](std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    std::string text = seeds[below(seeds.size())];
    for (std::size_t step = 1 + below(8); step > 0; --step) {
        // The position may equal the size, so an insertion can also append, and an empty text
        // still has the valid position 0.
        const std::size_t at = below(text.size() + 1);
        switch (below(6)) {
            case 0: text.insert(at, yaml_pieces[below(std::size(yaml_pieces))]); break;
            // The count-and-character form of insert keeps a zero byte as an ordinary character,
            // so the text may hold embedded nulls.
            case 1: text.insert(at, 1, static_cast<char>(below(256))); break;
            // erase stops at the end of the text: with 10 characters, at = 8 and a count of 16,
            // two are removed. At the end itself it removes nothing.
            case 2: text.erase(at, 1 + below(16)); break;
            case 3: {  // a copy of some part elsewhere: repeated keys, anchors, nesting
                const std::size_t from = below(text.size() + 1);
                const std::string part = text.substr(from, 1 + below(64));
                text.insert(below(text.size() + 1), part);
                break;
            }
            case 4: {  // a piece of another file
                const std::string& other = seeds[below(seeds.size())];
                // The two draws are arguments of one call, and C++ leaves their order open, so
                // another compiler may build different texts from the same generator seed.
                text.insert(at, other.substr(below(other.size() + 1), 1 + below(128)));
                break;
            }
            default:
                // Overwriting needs an existing character, so a position at the end leaves the
                // text as it is.
                if (at < text.size()) text[at] = static_cast<char>(below(256));
                break;
        }
    }
    return text;
}

// The old-layout probe writes its refusal to standard error: not here.
class QuietStandardError {
public:
    // Keeps a duplicate of the current standard error, then points the descriptor at /dev/null.
    // The extra descriptor can be closed at once, since dup2 made standard error refer to the same
    // open file.
    QuietStandardError() : saved_(dup(STDERR_FILENO)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~QuietStandardError() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    // A copy would hold the same descriptor number, and both destructors would restore from it and
    // close it.
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    // Owned duplicate of the earlier standard error, closed only after it has been put back.
    int saved_;
};

TEST(ConfigRandomInput, EveryMutationIsReadOrRefusedWithinASecond) {
    const std::vector<std::string> seeds = seed_files();
    // The constant seed repeats the same sequence on every run of one build, so an input number
    // from a failure can be reproduced.
    std::mt19937_64 random(0xc0f1'9000'5eedULL);
    constexpr int inputs = 2500;
    int read = 0;
    for (int i = 0; i < inputs; ++i) {
        const std::string text = mutated(seeds, random);
        // The label is built before the reader starts and carries the number and the escaped text.
        // Since quiet is declared after limit, it is destroyed first, and standard error is back
        // before the limit ends.
        testkit::CpuTimeLimit limit(1s, "input #" + std::to_string(i) + ": " + testkit::escaped(text, 4096));
        QuietStandardError quiet;
        // Being read and being refused are both accepted here; the count only feeds the check
        // after the loop. An exception leaving the reader would fail the test.
        read += tyrn::config::load_config(text) ? 1 : 0;
    }
    // Most mutations break the file; some must still read, or the run
    // tests nothing beyond the parser.
    EXPECT_GT(read, inputs / 100);
}

}  // namespace
