// The pooler process.

#include <csignal>

#include <build_info/commit_id.hpp>

#include "tyrn/startup/run_main.hpp"

namespace {

// SIGUSR1 asks for a reload, and its default action ends the process. The
// program's first code is its .preinit_array, run before the libraries'
// and the program's static initialisers: from there on an early SIGUSR1 is
// ignored, until process_entry catches it for the reload task.
void ignore_sigusr1(int, char**, char**) { std::signal(SIGUSR1, SIG_IGN); }

__attribute__((section(".preinit_array"), used)) void (*const ignore_sigusr1_first)(int, char**,
                                                                                    char**) = ignore_sigusr1;

}  // namespace

int main(int argc, char** argv) { return tyrn::startup::process_entry(argc, argv, build_info::commit_id); }
