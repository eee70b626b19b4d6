// The scratch Patroni cluster's coordinates and the test actions on it (REST status, switch-over, kill, wait).
#include "testkit/patroni_env.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace testkit {

namespace {

using namespace std::chrono_literals;

// An empty problem means env is complete; otherwise env is only partly filled.
struct Lookup {
    PatroniEnv env;
    std::string problem;
};

// Accepts 1 to 65535 with nothing around the digits: "80x" stops before the end, "70000" is out of
// range and "0" is refused.
bool parse_number(const std::string& text, std::uint16_t& into) {
    const char* end = text.data() + text.size();
    auto [last, ec] = std::from_chars(text.data(), end, into);
    return ec == std::errc{} && last == end && into != 0;
}

// Keeps the first problem only: once one is set, the later lookups do nothing, so the message
// names the first variable that needs attention.
Lookup look_up() {
    Lookup result;
    auto text = [&](const std::string& name, std::string& into) {
        if (!result.problem.empty()) {
            return;
        }
        const char* value = std::getenv(name.c_str());
        if (value == nullptr || *value == '\0') {
            result.problem = name + " is not set";
            return;
        }
        into = value;
    };
    auto number = [&](const std::string& name, std::uint16_t& into) {
        std::string value;
        // Going through text first reports a missing variable as not set rather than as a bad
        // number.
        text(name, value);
        if (result.problem.empty() && !parse_number(value, into)) {
            result.problem = name + " is not a number: " + value;
        }
    };
    PatroniEnv& env = result.env;
    text("TYRN_TEST_PATRONI_DIR", env.dir);
    text("TYRN_TEST_PATRONI_HOST", env.host);
    text("TYRN_TEST_PATRONI_DATABASE", env.database);
    text("TYRN_TEST_PATRONI_USER", env.user);
    text("TYRN_TEST_PATRONI_BIN", env.bin_dir);
    std::uint16_t count = 0;
    number("TYRN_TEST_PATRONI_NODES", count);
    // The variables count nodes from 1 while env.nodes starts at 0, so nodes[0] comes from the
    // names ending in _1. The problem check stops the loop at the first bad node.
    for (std::uint16_t n = 1; n <= count && result.problem.empty(); ++n) {
        PatroniNodeEnv node;
        const std::string suffix = "_" + std::to_string(n);
        number("TYRN_TEST_PATRONI_REST_PORT" + suffix, node.rest_port);
        number("TYRN_TEST_PATRONI_PG_PORT" + suffix, node.pg_port);
        text("TYRN_TEST_PATRONI_CONFIG" + suffix, node.config);
        env.nodes.push_back(std::move(node));
    }
    return result;
}

// One GET over a plain blocking socket with two-second limits: the status
// code of the answer's first line.
std::optional<unsigned> get_status(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    // The limit applies to each blocking call, not to the whole exchange, so an answer that
    // trickles in can take longer. On Linux the send limit also bounds connect.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<unsigned> status;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
        // SIGPIPE that would end the test program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string answer;
            char buffer[512];
            // The first line may arrive in pieces, so reading goes on until its line break, a
            // timeout or the end. The rest of the answer is not needed.
            while (answer.find("\r\n") == std::string::npos) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                answer.append(buffer, static_cast<std::size_t>(got));
            }
            // "HTTP/1.0 200 OK"
            const std::size_t space = answer.find(' ');
            unsigned code = 0;
            // In "HTTP/1.0 200 OK" the space is at index 8 and the code at 9 to 11, so at least 12
            // characters are needed before the digits may be read.
            if (space != std::string::npos && answer.size() >= space + 4) {
                auto [last, ec] = std::from_chars(answer.data() + space + 1, answer.data() + space + 4, code);
                if (ec == std::errc{}) {
                    status = code;
                }
            }
        }
    }
    ::close(fd);
    return status;
}

}  // namespace

std::string PatroniNodeEnv::rest_url() const { return "http://127.0.0.1:" + std::to_string(rest_port); }

// node counts from 0, and an index past the last node throws std::out_of_range. An unreachable
// node gives nullopt rather than an error.
std::optional<unsigned> PatroniEnv::rest_status(std::size_t node, const std::string& endpoint) const {
    return get_status(nodes.at(node).rest_port, "/" + endpoint);
}

// Asks every node until a second one claims to be primary; two claims give nullopt, as does none.
// A node that does not answer counts as not primary.
std::optional<std::size_t> PatroniEnv::primary() const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (rest_status(i, "primary") == 200u) {
            if (found) {
                return std::nullopt;
            }
            found = i;
        }
    }
    return found;
}

// Success of the command is not enough: the REST answers must also show a new primary. The limit
// starts after the command ends and is checked between polls, so the call can overrun it.
errors::Result<std::size_t, CommandError> PatroniEnv::switch_over(std::chrono::seconds limit) const {
    const auto old = primary();
    // Patroni's tools read PATRONI_* and ETCD_* variables: a clean environment.
    auto done = run_command(
        {"env", "-i", "PATH=/usr/bin:/bin", "patronictl", "-c", nodes.at(0).config, "switchover", "--force"});
    if (!done) {
        return std::unexpected(done.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // When no primary was known beforehand, old is empty and whichever single primary appears
        // counts as the new one.
        if (const auto now = primary(); now && now != old) {
            return *now;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::unexpected(
        CommandError::failed("patronictl switchover --force", "exit status 0", "no other node became the primary"));
}

// node counts from 0 but the directories from 1, so node 0 is looked up in node1/data.
errors::Result<void, CommandError> PatroniEnv::kill_postgres(std::size_t node) const {
    const std::filesystem::path data = std::filesystem::path(dir) / ("node" + std::to_string(node + 1)) / "data";
    std::ifstream pid_file(data / "postmaster.pid");
    long pid = 0;
    // The first line of postmaster.pid holds the pid. A missing or unreadable file leaves 0, which
    // is refused below; kill with pid 0 would hit our own process group.
    pid_file >> pid;
    std::error_code error;
    // A pid file can outlive its server and the number can be reused. A postmaster works in its
    // data directory, so a matching cwd confirms it. The link is fully resolved, so dir has to be
    // an absolute path without symlinks.
    const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    if (pid <= 0 || error || cwd != data) {
        return std::unexpected(CommandError::failed("kill -KILL <postmaster of " + data.string() + ">", "not run",
                                                    "no running postmaster of that directory"));
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return {};
}

// Whole means exactly one primary while every other node answers 200 as a replica. Both are asked
// afresh in each round, since roles can change between polls.
bool PatroniEnv::wait_until_whole(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto leader = primary()) {
            bool replicas = true;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                if (i != *leader && rest_status(i, "replica") != 200u) {
                    replicas = false;
                }
            }
            if (replicas) {
                return true;
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// -X ignores the user's psqlrc, and -At prints bare rows without headers or padding. A query for 1
// prints "1" and a newline, and that final newline is cut; those between rows stay.
errors::Result<std::string, CommandError> PatroniEnv::query(std::size_t node, const std::string& sql) const {
    auto output = run_command({bin_dir + "/psql", "-X", "-h", host, "-p", std::to_string(nodes.at(node).pg_port), "-U",
                               user, "-d", database, "-Atc", sql});
    if (output && !output->empty() && output->back() == '\n') {
        output->pop_back();
    }
    return output;
}

// Gives nothing unless every variable is usable; patroni_env_problem then tells why.
std::optional<PatroniEnv> patroni_env() {
    Lookup lookup = look_up();
    if (!lookup.problem.empty()) {
        return std::nullopt;
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(lookup.env);
}

// Reads the environment anew on each call and returns an empty string when nothing is wrong.
std::string patroni_env_problem() { return look_up().problem; }

// Only the exact value "1" counts; unset, empty or "true" means not required.
bool patroni_required() {
    const char* value = std::getenv("TYRN_TEST_REQUIRE_PATRONI");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace testkit
