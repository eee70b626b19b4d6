// Programs that run beside a test, their output kept in files.
#include "testkit/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "spawn.hpp"
#include "testkit/files.hpp"

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;
// Both wait loops sleep this long between polls, so an exit is noticed up to about 10 ms late.
constexpr std::chrono::milliseconds poll_interval{10};

}  // namespace

// Returns as soon as the child has started, without waiting for it. The child gets an empty
// standard input, and its two output streams go to files named after stem, which are truncated if
// they exist. Reusing a stem in the same directory therefore discards the earlier output.
errors::Result<ChildProcess, errors::IoError> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                                  const std::filesystem::path& dir,
                                                                  const std::string& stem) {
    if (argv.empty()) {
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::InvalidInput, "no program given"));
    }
    const auto out = dir / (stem + ".out");
    const auto err = dir / (stem + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    pid_t pid = 0;
    const int spawned = detail::spawn_program(argv, actions, pid);
    if (spawned != 0) {
        return std::unexpected(errors::IoError::from_os(spawned));
    }
    return ChildProcess(pid, out, err);
}

// The source is left with pid -1, so its destructor does not kill the child that now belongs to
// the new object.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first; once its pid is overwritten, nothing could reap
        // it.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught, so this blocking wait is short. A signal arriving here
        // interrupts waitpid, and giving up then would leave a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = 128 + SIGKILL;
    }
}

std::optional<int> ChildProcess::try_wait() {
    // A reaped pid must not be waited for again, since the system may reuse it. A pid of -1 would
    // make waitpid take any child of the test program.
    if (status_ || pid_ <= 0) {
        return status_;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, waitpid gives 0 while the child still runs, and status_ stays empty.
    if (done == pid_) {
        // Uses the shell's convention: exit code 3 gives 3, and death by SIGTERM (15) gives 128 +
        // 15 = 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Polling comes before the clock check, so a limit of zero still polls once, and an exit
    // during the last sleep is still seen. An empty result means the limit passed; the child is
    // left running.
    while (!try_wait() && Clock::now() < deadline) {
        std::this_thread::sleep_for(poll_interval);
    }
    return status_;
}

// Same loop as wait(), but it suspends on a timer instead of blocking, so other work on the
// executor goes on. The object must stay in place until the coroutine ends.
boost::asio::awaitable<std::optional<int>> ChildProcess::async_wait(std::chrono::milliseconds limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = Clock::now() + limit;
    while (!try_wait() && Clock::now() < deadline) {
        timer.expires_after(poll_interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return status_;
}

void ChildProcess::signal(int number) const {
    if (running()) {
        ::kill(pid_, number);
    }
}

std::string ChildProcess::out() const { return read_file(out_); }
std::string ChildProcess::err() const { return read_file(err_); }

}  // namespace testkit
