#pragma once
// The process entry: command line, configuration file, runtime, async_main.

#include <string_view>

#include "errors/error.hpp"
#include "tyrn/startup/command_line.hpp"

namespace tyrn::startup {

// Everything after the command line: reads and checks the file, builds the
// runtime with `worker_threads` workers, runs async_main on it and shuts it
// down with a 15-second limit. `--commit-id` prints the id instead.
errors::Result<void, errors::BoxedError> run_main(const CommandLine& command_line, std::string_view commit_id);

// main(): parses, runs, and turns an error into the exit report and status 1.
int process_entry(int argc, const char* const* argv, std::string_view commit_id);

}  // namespace tyrn::startup
