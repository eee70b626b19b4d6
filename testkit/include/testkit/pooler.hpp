#pragma once
// The built `tyrn` run by an end-to-end test: its configuration file and its
// log file in the test's directory, waits for its ports and log lines, and a
// stop by its pid (SIGINT; the process is killed when the object goes while
// it still runs).
//
//   auto tyrn = testkit::require(testkit::Pooler::start(TYRN_BINARY, dir.path(),
//       "control_address: '127.0.0.1:" + std::to_string(control_port) + "'\n" ...));
//   ASSERT_TRUE(tyrn.wait_accepting(control_port)) << tyrn.process().err() << tyrn.log();
//   EXPECT_TRUE(tyrn.wait_logged("Reloaded configuration file"));
//   EXPECT_EQ(tyrn.stop(), std::optional<int>(0));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "testkit/child_process.hpp"

namespace testkit {

// How many times `part` stands in `text` (occurrences may overlap).
std::size_t count_of(std::string_view text, std::string_view part);

class Pooler {
public:
    // Writes `dir`/tyrn.yaml: a `log_output` line that sends the log to
    // `dir`/tyrn.log, then `config` (which must not set `log_output`); starts
    // `binary` -c tyrn.yaml in `dir`.
    static errors::Result<Pooler, errors::IoError> start(const std::string& binary, const std::filesystem::path& dir,
                                                         const std::string& config);

    ChildProcess& process() noexcept { return process_; }
    const ChildProcess& process() const noexcept { return process_; }
    std::filesystem::path config_path() const { return dir_ / "tyrn.yaml"; }
    std::filesystem::path log_path() const { return dir_ / "tyrn.log"; }

    // The log so far.
    std::string log() const;
    // Waits until the log holds `text` `count` times; false at the limit.
    bool wait_logged(std::string_view text, std::size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits until 127.0.0.1:`port` takes a TCP connection; false at the
    // limit or when the process has ended.
    bool wait_accepting(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // SIGINT, then waits for the exit status; nothing when still running at the limit.
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    Pooler(ChildProcess process, std::filesystem::path dir) : process_(std::move(process)), dir_(std::move(dir)) {}

    ChildProcess process_;
    std::filesystem::path dir_;
};

}  // namespace testkit
