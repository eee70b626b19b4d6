// The control client's logger: level filter, line layout, standard output.
#include "log_line.hpp"

#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "logging/logger.hpp"

namespace tyrn::ctrl {

namespace {

// Gives the number that ctrl_log_line sets between ESC[ and m, so it must stay a bare colour code
// without the escape around it.
std::string_view colour_code(logging::Level level) {
    switch (level) {
        case logging::Level::Error: return "31";
        case logging::Level::Warn: return "33";
        default: return "37";
    }
}

}  // namespace

std::string ctrl_log_line(const logging::LogRecord& record) {
    // ESC[0m comes before the closing bracket, so the brackets and the message keep the terminal's
    // own colours.
    return fmt::format("[\x1b[{}m{}\x1b[0m] {}", colour_code(record.level), logging::level_name(record.level),
                       record.message);
}

// main takes false as fatal and ends with status 1 before it parses the command line, so even help
// and version text need this to succeed.
bool install_ctrl_logger() {
    return logging::try_install(logging::TargetLevels(logging::Level::Info), logging::LineFormat::custom(ctrl_log_line),
                                std::make_shared<logging::FdSink>(STDOUT_FILENO, false));
}

}  // namespace tyrn::ctrl
