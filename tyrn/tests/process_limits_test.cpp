// Runs the built `tyrn` program where start-up cannot get what it needs (a
// thread, memory) and checks that it reports the failure and exits 1.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testkit/files.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::read_file;

struct Finished {
    int status;  // exit status, 128 + signal, or -1 when killed at the limit
    std::string err;
};

// Runs tyrn in `dir` (its config.yaml), calling `prepare` in the child first.
Finished run_tyrn(const std::filesystem::path& dir, const std::function<bool()>& prepare) {
    const auto err_path = dir / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !prepare()) _exit(126);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        char* argv[] = {const_cast<char*>(TYRN_BINARY), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(err_path)};
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return {-1, read_file(err_path)};
}

std::string config_with(const std::filesystem::path& dir, const std::string& extra) {
    return extra + "control_address: '127.0.0.1:1'\nlistening_address: '127.0.0.1:1'\n" + "log_output: !file " +
           (dir / "tyrn.log").string() + "\n" +
           "server:\n  address: {Tcp: 'localhost:5432'}\n  connections:\n"
           "    - {username: alice, password: secret, backends: {initial: 0, min: 0, max: 2}}\n";
}

class StartUpLimits : public testing::Test {
protected:
    void SetUp() override { dir_.emplace(testkit::TempDir::create("tyrn-limits").value()); }
    void write_config(const std::string& extra) {
        std::ofstream(dir_->path() / "config.yaml") << config_with(dir_->path(), extra) << "arena: " << arena_;
    }
    std::string arena_ = "{chunk_size: '1 KB', chunks_count: 4}\n";
    std::optional<testkit::TempDir> dir_;
};

// 200 workers under a process limit of a few threads used to end in
// std::terminate (status 134): the threads already started were destroyed
// while running.
TEST_F(StartUpLimits, WorkerThreadsThatCannotStartAreReported) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run tyrn as a user of its own under a small process limit";
    }
    write_config("worker_threads: 200\n");
    const auto run = run_tyrn(dir_->path(), [] {
        // The limit counts the real user's processes, and binds only without
        // CAP_SYS_RESOURCE and CAP_SYS_ADMIN: a real user of no other process,
        // root's files still readable, both capabilities gone for the program.
        const uid_t user = 65000 + static_cast<uid_t>(getpid() % 400);
        const rlimit limit{12, 12};
        return setrlimit(RLIMIT_NPROC, &limit) == 0 && prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) == 0 &&
               prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == 0 && setresuid(user, 0, 0) == 0;
    });
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "Error: Building runtime\n\nCaused by:\n    Resource temporarily unavailable\n");
}

// An arena whose chunks' list cannot be allocated used to end the process on
// std::bad_alloc.
TEST_F(StartUpLimits, AnArenaThatCannotBeAllocatedIsReported) {
    // 8 GiB of one-byte chunks: the storage can be had, the list of their
    // addresses (64 GiB) cannot.
    arena_ = "{chunk_size: '1 B', chunks_count: 8589934592}\n";
    write_config("");
    const auto run = run_tyrn(dir_->path(), [] {
        // Under the sanitizers a failed allocation gives null too, as without.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + ":allocator_may_return_null=1";
        return setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
    });
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "Error: Unable to build the buffer arena\n\nCaused by:\n    Can't allocate storage\n");
}

}  // namespace
