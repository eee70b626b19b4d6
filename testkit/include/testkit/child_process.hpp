#pragma once
// A program started by a test that runs alongside it (the built `tyrn` or
// `tyrn-ctrl`, a psql session): standard output and standard error go to
// files, standard input is /dev/null. The test waits for its exit, blocking
// or as a coroutine (so that a fake server on the same io_context keeps
// serving meanwhile); a process still running when the object goes is
// killed by its pid and reaped.
//
//   auto dir = testkit::TempDir::create();
//   auto ctrl = testkit::require(testkit::ChildProcess::spawn({TYRN_CTRL_BINARY, "clients"}, dir->path()));
//   auto status = co_await ctrl.async_wait(std::chrono::seconds(20));   // nullopt: still running
//   EXPECT_EQ(ctrl.out(), "...");

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace testkit {

class ChildProcess {
public:
    // Starts argv[0] (a path, or a name looked up in PATH) in `dir`, with its
    // output in `dir`/<stem>.out and `dir`/<stem>.err.
    static errors::Result<ChildProcess, errors::IoError> spawn(const std::vector<std::string>& argv,
                                                               const std::filesystem::path& dir,
                                                               const std::string& stem = "child");

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    // Started and not yet seen to end: true also for a process that has
    // ended but that no try_wait or wait has reaped. Ask try_wait whether it
    // still runs.
    bool running() const noexcept { return pid_ > 0 && !status_; }

    // The exit status (128 + the signal's number for a killed process), or
    // nothing while it runs. Reaps the process once it has ended.
    std::optional<int> try_wait();
    // Waits at most `limit`; nothing when it is still running then.
    std::optional<int> wait(std::chrono::milliseconds limit);
    boost::asio::awaitable<std::optional<int>> async_wait(std::chrono::milliseconds limit);

    // Sends `number` to the process, if it still runs.
    void signal(int number) const;

    // What it wrote so far.
    std::string out() const;
    std::string err() const;

private:
    ChildProcess(pid_t pid, std::filesystem::path out, std::filesystem::path err)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

}  // namespace testkit
