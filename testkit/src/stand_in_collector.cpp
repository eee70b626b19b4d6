// Running the stand-in metrics collector as a child process and reading its records.
#include "testkit/stand_in_collector.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace testkit {

std::string stand_in_collector_program() { return TYRN_STAND_IN_COLLECTOR_PATH; }

errors::Result<StandInCollector, errors::IoError> StandInCollector::start(std::string address,
                                                                        std::vector<std::string> arguments) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return std::unexpected(errors::IoError::from_os(errno));
    }
    std::vector<std::string> argv{stand_in_collector_program(), "--listen", address};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return std::unexpected(errors::IoError::from_os(spawned));
    }
    ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    StandInCollector collector(std::move(address), pid, pipe_ends[0]);
    const bool listening = collector.wait_for([](StandInCollector& c) { return c.count("listening") > 0; });
    if (!listening) {
        collector.stop();
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::Other,
                                                       "the stand-in collector did not start listening"));
    }
    return collector;
}

StandInCollector::StandInCollector(StandInCollector&& other) noexcept
    : address_(std::move(other.address_)), pid_(std::exchange(other.pid_, -1)), output_(std::exchange(other.output_, -1)),
      partial_(std::move(other.partial_)), lines_(std::move(other.lines_)) {}

StandInCollector& StandInCollector::operator=(StandInCollector&& other) noexcept {
    if (this != &other) {
        stop();
        address_ = std::move(other.address_);
        pid_ = std::exchange(other.pid_, -1);
        output_ = std::exchange(other.output_, -1);
        partial_ = std::move(other.partial_);
        lines_ = std::move(other.lines_);
    }
    return *this;
}

StandInCollector::~StandInCollector() { stop(); }

void StandInCollector::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            read_output(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (output_ >= 0) {
        read_output(std::chrono::milliseconds(0));
        ::close(output_);
        output_ = -1;
    }
}

void StandInCollector::read_output(std::chrono::milliseconds wait) {
    if (output_ < 0) return;
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) break;
        partial_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        lines_.push_back(partial_.substr(start, end - start));
    }
    partial_.erase(0, start);
}

const std::vector<std::string>& StandInCollector::lines() {
    read_output(std::chrono::milliseconds(0));
    return lines_;
}

std::vector<RecordedMeta> StandInCollector::metas() {
    std::vector<RecordedMeta> found;
    for (const auto& line : lines()) {
        if (!line.starts_with("meta ")) continue;
        std::istringstream in(line.substr(5));
        RecordedMeta meta{};
        in >> meta.connection >> meta.id;
        in.get();
        std::getline(in, meta.name);
        found.push_back(std::move(meta));
    }
    return found;
}

std::vector<RecordedSample> StandInCollector::samples() {
    std::vector<RecordedSample> found;
    for (const auto& line : lines()) {
        if (!line.starts_with("sample ")) continue;
        std::istringstream in(line.substr(7));
        RecordedSample sample{};
        in >> sample.connection >> sample.id >> sample.kind >> sample.value;
        found.push_back(sample);
    }
    return found;
}

std::size_t StandInCollector::count(std::string_view word) {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        if (line.starts_with(word) && (line.size() == word.size() || line[word.size()] == ' ')) ++n;
    }
    return n;
}

std::optional<RecordedMeta> StandInCollector::meta_named(std::string_view name) {
    for (auto& meta : metas()) {
        if (meta.name == name) return meta;
    }
    return std::nullopt;
}

bool StandInCollector::wait_for(const std::function<bool(StandInCollector&)>& condition,
                                std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        read_output(std::chrono::milliseconds(0));
        if (condition(*this)) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        read_output(std::chrono::milliseconds(10));
    }
}

}  // namespace testkit
