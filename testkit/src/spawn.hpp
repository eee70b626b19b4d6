#pragma once
// Starting a program with posix_spawnp for the test kit's process helpers
// (child_process.cpp, command.cpp); not a public header.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit::detail {

// Starts argv[0] (a path, or a name looked up in PATH) with `actions` and the
// test's environment, then destroys `actions`. 0 and the new pid in `pid`,
// or the error number.
int spawn_program(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions, pid_t& pid);

}  // namespace testkit::detail
