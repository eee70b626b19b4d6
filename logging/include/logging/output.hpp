#pragma once
// Where log lines go: standard output, standard error or a file.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace logging {

struct LogToStdout {
    bool operator==(const LogToStdout&) const = default;
};
struct LogToStderr {
    bool operator==(const LogToStderr&) const = default;
};
struct LogToFile {
    std::string path;
    bool operator==(const LogToFile&) const = default;
};
using LogOutput = std::variant<LogToStdout, LogToStderr, LogToFile>;

// Receives whole lines; each line is written with one write call.
class LogSink {
public:
    virtual ~LogSink() = default;
    // `line` ends with "\n". Returns the error of a failed write.
    virtual std::optional<errors::IoError> write_line(std::string_view line) = 0;
};

// A sink over a file descriptor (standard output, standard error or a file).
class FdSink final : public LogSink {
public:
    FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;
    std::optional<errors::IoError> write_line(std::string_view line) override;

private:
    int fd_;
    bool owned_;
};

// Keeps lines in memory; for tests.
class MemorySink final : public LogSink {
public:
    std::optional<errors::IoError> write_line(std::string_view line) override;
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class OpenLogFileError final : public errors::Error {
public:
    OpenLogFileError(std::string path, errors::IoError cause) : path_(std::move(path)), cause_(std::move(cause)) {}
    // "Can't open log file `{}` for writing: {}"
    std::string message() const override;
    const std::string& path() const { return path_; }
    const errors::IoError& cause() const { return cause_; }

private:
    std::string path_;
    errors::IoError cause_;
};

// Standard streams as they are; a file is created or truncated (mode 0666 before umask).
errors::Result<std::shared_ptr<LogSink>, OpenLogFileError> open_log_file(const LogOutput& output);

}  // namespace logging
