// The pooler process.

#include <build_info/commit_id.hpp>

#include "tyrn/startup/run_main.hpp"

int main(int argc, char** argv) { return tyrn::startup::process_entry(argc, argv, build_info::commit_id); }
