// The built pooler run by end-to-end tests: config file, log file, waits, stop.
#include "testkit/pooler.hpp"

#include <signal.h>

#include <fstream>

#include "testkit/files.hpp"
#include "testkit/ports.hpp"
#include "testkit/wait.hpp"

namespace testkit {

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

errors::Result<Pooler, errors::IoError> Pooler::start(const std::string& binary, const std::filesystem::path& dir,
                                                      const std::string& config) {
    {
        std::ofstream file(dir / "tyrn.yaml", std::ios::binary);
        file << "log_output: !file " << (dir / "tyrn.log").string() << "\n" << config;
        if (!file) {
            return std::unexpected(
                errors::IoError::custom(errors::IoError::Kind::Other, "can't write " + (dir / "tyrn.yaml").string()));
        }
    }
    auto process = ChildProcess::spawn({binary, "-c", "tyrn.yaml"}, dir, "tyrn");
    if (!process) {
        return std::unexpected(std::move(process.error()));
    }
    return Pooler(std::move(*process), dir);
}

std::string Pooler::log() const { return read_file(log_path()); }

bool Pooler::wait_logged(std::string_view text, std::size_t count, std::chrono::milliseconds limit) const {
    return wait_for([&] { return count_of(log(), text) >= count; }, limit);
}

bool Pooler::wait_accepting(std::uint16_t port, std::chrono::milliseconds limit) {
    bool accepting = false;
    wait_for(
        [&] {
            accepting = loopback_accepts(port);
            return accepting || process_.try_wait().has_value();
        },
        limit);
    return accepting;
}

std::optional<int> Pooler::stop(std::chrono::milliseconds limit) {
    if (process_.running()) {
        process_.signal(SIGINT);
    }
    return process_.wait(limit);
}

}  // namespace testkit
