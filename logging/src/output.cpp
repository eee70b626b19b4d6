/*
 * Provides the destinations for finished log lines: file descriptors and an in-memory list.
 * Opening an output picks the matching descriptor sink, and a file that can't be opened comes back
 * as an error value holding its path and cause. Writing reports failure through the returned
 * optional, where an empty one means success.
 */
#include "logging/output.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace logging {

FdSink::~FdSink() {
    // Standard output and standard error are passed in as not owned, so destroying their sink
    // leaves them open for the rest of the process.
    if (owned_) {
        ::close(fd_);
    }
}

std::optional<errors::IoError> FdSink::write_line(std::string_view line) {
    // One write per line keeps lines of concurrent writers whole; a short
    // write (a full pipe, say) continues with the rest.
    while (!line.empty()) {
        const ssize_t written = ::write(fd_, line.data(), line.size());
        if (written < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            return errors::IoError::from_os(errno);
        }
        // No progress and no error: looping on would spin without end, so it is reported as a
        // failure.
        if (written == 0) {
            return errors::IoError::of_kind(errors::IoError::Kind::WriteZero);
        }
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

std::optional<errors::IoError> MemorySink::write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return std::nullopt;
}

std::vector<std::string> MemorySink::lines() const {
    // The copy is made under the lock, so the caller can read it while other threads go on
    // writing.
    std::lock_guard lock(mutex_);
    return lines_;
}

void MemorySink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::string OpenLogFileError::message() const {
    return fmt::format("Can't open log file `{}` for writing: {}", path_, cause_.message());
}

errors::Result<std::shared_ptr<LogSink>, OpenLogFileError> open_log_file(const LogOutput& output) {
    if (std::holds_alternative<LogToStdout>(output)) {
        return std::make_shared<FdSink>(STDOUT_FILENO, false);
    }
    if (std::holds_alternative<LogToStderr>(output)) {
        return std::make_shared<FdSink>(STDERR_FILENO, false);
    }
    const auto& path = std::get<LogToFile>(output).path;
    // Earlier content is discarded, the process umask narrows the 0666 mode, and programs started
    // through exec don't inherit the descriptor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(OpenLogFileError(path, errors::IoError::from_os(errno)));
    }
    return std::make_shared<FdSink>(fd, true);
}

}  // namespace logging
