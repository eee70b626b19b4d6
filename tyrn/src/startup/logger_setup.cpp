/*
 * Installs the process-wide logger from the configuration at most once, opening the output before
 * it claims the one-time flag, so that a failed open leaves the flag clear and a later call can
 * still succeed.
 */
#include "tyrn/startup/logger_setup.hpp"

#include <atomic>
#include <optional>

#include "logging/line_format.hpp"
#include "logging/logger.hpp"
#include "logging/output.hpp"
#include "tyrn/config/logging.hpp"
#include "tyrn/startup/startup_error.hpp"

namespace tyrn::startup {

namespace {
std::atomic<bool> logger_installed{false};
}

errors::Result<void, errors::BoxedError> install_logger(const config::Config& config) {
    if (logger_installed.load()) {
        return std::unexpected(errors::BoxedError(StartupError::plain(StartupError::Kind::LoggerAlreadySet)));
    }
    std::optional<logging::ColourConfig> colours;
    if (config::colours_lines(config.log_colouring, config.log_output)) {
        colours = logging::ColourConfig::standard();
    }
    auto sink = logging::open_log_file(config.log_output);
    if (!sink) {
        return std::unexpected(errors::BoxedError(std::move(sink.error())));
    }
    // The load above is just an early way out. Two callers may both pass it, and this exchange
    // picks one: the first sees false and installs, the second sees true and drops the sink it
    // opened.
    if (logger_installed.exchange(true)) {
        return std::unexpected(errors::BoxedError(StartupError::plain(StartupError::Kind::LoggerAlreadySet)));
    }
    logging::install(config::target_levels(config.log_level), logging::make_log_format(config.log_timestamps, colours),
                     std::move(*sink));
    return {};
}

}  // namespace tyrn::startup
