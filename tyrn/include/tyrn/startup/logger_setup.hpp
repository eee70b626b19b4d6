#pragma once
// Installs the process-wide logger from the logging keys of the file.

#include "errors/error.hpp"
#include "tyrn/config/config.hpp"

namespace tyrn::startup {

// Once per process: a second call fails with "Logger already set!"; a log
// file that can't be opened with "Can't open log file `{}` for writing: {}".
errors::Result<void, errors::BoxedError> install_logger(const config::Config& config);

}  // namespace tyrn::startup
