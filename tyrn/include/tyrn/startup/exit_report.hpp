#pragma once
// How the process reports the error it ends with, on standard error:
//
//   Error: <message>
//
//   Caused by:
//       <the one cause>
//
// or, with two or more causes, one numbered line each ("    0: ...").

#include <string>

#include "errors/error.hpp"

namespace tyrn::startup {

// The whole report, ending with a newline.
std::string exit_report(const errors::Error& error);

}  // namespace tyrn::startup
