#pragma once
// The control client's log lines on standard output: "[", the level name in
// its colour, "] ", the message. The colour codes are written whether or not
// standard output is a terminal:
//
//   ESC[37mINFO ESC[0m  ->  "[\x1b[37mINFO\x1b[0m] Received reply: Quit"
//
// Error is red (31), Warn yellow (33), Info, Debug and Trace white (37).

#include <string>

#include "logging/line_format.hpp"

namespace tyrn::ctrl {

std::string ctrl_log_line(const logging::LogRecord& record);

// Installs the logger (Info and above, to standard output); false when a
// logger is installed already.
bool install_ctrl_logger();

}  // namespace tyrn::ctrl
