/*
 * Takes the process from its arguments to its exit status. process_entry parses the command line
 * and calls run_main, which loads and checks the configuration, builds the runtime and blocks on
 * async_main until it ends. Errors come back up as boxed values, and process_entry writes the
 * report to stderr and turns it into status 1.
 */
#include "tyrn/startup/run_main.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "tyrn/startup/async_main.hpp"
#include "tyrn/startup/config_steps.hpp"
#include "tyrn/startup/exit_report.hpp"
#include "tyrn/startup/startup_error.hpp"

namespace tyrn::startup {

namespace {

constexpr std::chrono::seconds shutdown_limit{15};

using Outcome = errors::Result<void, errors::BoxedError>;
using Failed = std::unexpected<errors::BoxedError>;

}  // namespace

Outcome run_main(const CommandLine& command_line, std::string_view commit_id) {
    // Answered before the configuration is read, so it works without a valid file.
    if (command_line.print_commit_id) {
        fmt::print("Commit ID: {}\n", commit_id);
        std::fflush(stdout);
        return {};
    }
    const std::string& path = command_line.cfg_path;
    auto loaded = load_config_file(path);
    if (!loaded) {
        return Failed(std::move(loaded.error()));
    }
    config::Config config = std::move(*loaded);
    if (auto consistent = config::check_config_consistency(config); !consistent) {
        return Failed(StartupError::inconsistent_config(path, std::move(consistent.error())));
    }
    // Checked ahead of the runtime's construction, which takes this number as its thread count.
    if (config.worker_threads == 0) {
        return Failed(StartupError::plain(StartupError::Kind::ZeroWorkerThreads));
    }

    std::unique_ptr<runtime::Runtime> rt;
    // The constructor reports failure by throwing; the exception becomes an ordinary error here,
    // so callers have one way to handle failures.
    try {
        rt = std::make_unique<runtime::Runtime>(static_cast<std::size_t>(config.worker_threads));
    } catch (const std::exception& failure) {
        return Failed(
            StartupError::with_source(StartupError::Kind::BuildingRuntime, errors::TextError(failure.what())));
    }

    // The closure is mutable because it moves config out when called, so it can be called usefully
    // just once.
    auto main_task = [config = std::move(config), path]() mutable { return async_main(std::move(config), path); };
    auto joined = rt->block_on(std::move(main_task));
    // Comes before the result is looked at, so a failed run also gets the bounded shutdown.
    rt->shutdown(shutdown_limit);
    // This error is about the main task not completing; what async_main itself returned is the
    // inner result passed on below.
    if (!joined) {
        return Failed(std::move(joined.error()));
    }
    return std::move(*joined);
}

int process_entry(int argc, const char* const* argv, std::string_view commit_id) {
    // SIGUSR1 is caught from here on: one that comes before the reload task
    // listens is ignored instead of ending the process by its default action.
    // Should this fail, the reload's own set-up reports it.
    (void)runtime::SignalStream::listen(SIGUSR1);
    auto parsed = parse_command_line(argc, argv, commit_id);
    // The parser may end the run by itself, and its own status is then the exit status.
    if (const auto* exit = std::get_if<ParserExit>(&parsed)) {
        return exit->status;
    }
    auto outcome = run_main(std::get<CommandLine>(parsed), commit_id);
    if (!outcome) {
        const std::string report = exit_report(outcome.error());
        // Written by length and not as a format, so percent signs in the report come out
        // unchanged.
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace tyrn::startup
