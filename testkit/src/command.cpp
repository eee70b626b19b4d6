// Running a command to its end and taking its output.
#include "testkit/command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "spawn.hpp"

namespace testkit {

namespace {

// For messages only: arguments are joined by single spaces without quoting, so {"echo", "a b"}
// reads as echo a b and cannot be split back.
std::string join(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) {
            line += ' ';
        }
        line += arg;
    }
    return line;
}

// Takes the raw value from waitpid, not an exit code; the macros tell a normal exit from death by
// a signal.
std::string describe_status(int status) {
    if (WIFEXITED(status)) {
        return fmt::format("exit status {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return fmt::format("killed by signal {}", WTERMSIG(status));
    }
    return fmt::format("wait status {}", status);
}

// Closes a descriptor once, on every path.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

}  // namespace

// Covers failures of running the command itself, with the system error kept as the cause. A
// command that ran and ended badly goes through failed() instead, which has a status and output
// but no cause.
CommandError CommandError::spawn(std::string command_line, errors::IoError cause) {
    CommandError error(Kind::Spawn, std::move(command_line));
    error.cause_ = std::move(cause);
    return error;
}

CommandError CommandError::failed(std::string command_line, std::string status, std::string output) {
    CommandError error(Kind::Failed, std::move(command_line));
    error.status_ = std::move(status);
    error.output_ = std::move(output);
    return error;
}

std::string CommandError::message() const {
    switch (kind_) {
        case Kind::Spawn: return fmt::format("could not start `{}`", command_line_);
        case Kind::Failed: return fmt::format("`{}` failed with {}; its output:\n{}", command_line_, status_, output_);
    }
    return "command failed";
}

// The pointer refers into this error and is valid only as long as it lives.
const errors::Error* CommandError::source() const noexcept { return cause_ ? &*cause_ : nullptr; }

// Blocks until the command has ended and its output is read. Success means exit status 0 and
// returns standard output and standard error mixed in one string; otherwise that text travels
// inside the error.
errors::Result<std::string, CommandError> run_command(const std::vector<std::string>& argv) {
    const std::string line = join(argv);
    if (argv.empty()) {
        return std::unexpected(CommandError::spawn(
            line, errors::IoError::custom(errors::IoError::Kind::InvalidInput, "no program given")));
    }
    int pipe_fds[2];
    // Close-on-exec keeps the two original descriptors out of the started program. The copies made
    // by dup2 below do not inherit the flag, so the program still has its output streams.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::unexpected(CommandError::spawn(line, errors::IoError::from_os(errno)));
    }
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDERR_FILENO);

    pid_t pid = 0;
    const int spawned = detail::spawn_program(argv, actions, pid);
    if (spawned != 0) {
        return std::unexpected(CommandError::spawn(line, errors::IoError::from_os(spawned)));
    }
    // The parent's copy of the write end must go before reading starts. While it is open the pipe
    // never reports its end, and the loop below would hang after the command exits.
    write_end.reset();

    std::string output;
    char chunk[4096];
    // The pipe is drained before waitpid. In the other order, a command that fills the pipe would
    // block on its write while this side waits for its exit.
    for (;;) {
        const ssize_t n = ::read(read_end.fd, chunk, sizeof chunk);
        if (n > 0) {
            output.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Reached at the end of the stream or on a read error; only an interrupted read is
            // tried again. A descendant that keeps the write end open delays the end of the
            // stream.
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(CommandError::spawn(line, errors::IoError::from_os(errno)));
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(CommandError::failed(line, describe_status(status), std::move(output)));
    }
    return output;
}

}  // namespace testkit
