#pragma once
// Runs an outside program (openssl, psql, ...) to completion and captures
// what it printed.

#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace testkit {

class CommandError final : public errors::Error {
public:
    enum class Kind {
        Spawn,   // the program could not be started; source() is the OS error
        Failed,  // it ran and did not exit with status 0
    };

    static CommandError spawn(std::string command_line, errors::IoError cause);
    static CommandError failed(std::string command_line, std::string status, std::string output);

    Kind kind() const noexcept { return kind_; }
    // The program and its arguments as one line.
    const std::string& command_line() const noexcept { return command_line_; }
    // "exit status 1", "killed by signal 9".
    const std::string& status() const noexcept { return status_; }
    // Standard output and standard error, interleaved.
    const std::string& output() const noexcept { return output_; }

    // "could not start `openssl req ...`" or
    // "`openssl req ...` failed with exit status 1; its output:\n...".
    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    CommandError(Kind kind, std::string command_line) : kind_(kind), command_line_(std::move(command_line)) {}

    Kind kind_;
    std::string command_line_;
    std::string status_;
    std::string output_;
    std::optional<errors::IoError> cause_;
};

// Runs argv[0] (looked up in PATH) with the given arguments; standard input
// is /dev/null. Gives the output (standard output and error) on exit status 0.
errors::Result<std::string, CommandError> run_command(const std::vector<std::string>& argv);

}  // namespace testkit
