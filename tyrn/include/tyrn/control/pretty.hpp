#pragma once
// The multi-line debug form of a reply, as the control client prints it:
// one field or element per line, each indented four blanks deeper than the
// line that opened it and followed by ",".
//
//   pretty_debug_string(ControlReply::Clients{})   // "Clients(\n    [],\n)"
//
// Addresses appear in their short form, a Unix path quoted and escaped.

#include <string>

#include "tyrn/control/protocol.hpp"

namespace tyrn::control {

std::string pretty_debug_string(const ControlReply& reply);

}  // namespace tyrn::control
