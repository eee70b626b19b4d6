#pragma once
// A loopback TCP port for a program under test to bind: one that was free a
// moment ago (the system picked it for a socket that is closed again).

#include <cstdint>

namespace testkit {

std::uint16_t free_loopback_port();

}  // namespace testkit
