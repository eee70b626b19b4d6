#pragma once
// A loopback TCP port for a program under test to bind.
//
// The port is taken below the system's ephemeral range, so that no outgoing
// connection of a test running beside this one (a pgbench client, a pooler's
// backend) can be given it as its local port before the program binds it.
// A lock file under the temporary directory, held until this process exits,
// keeps two test processes from being handed the same port.

#include <cstdint>

namespace testkit {

std::uint16_t free_loopback_port();

// Whether 127.0.0.1:`port` takes a TCP connection now (closed at once): a
// program under test is listening there.
bool loopback_accepts(std::uint16_t port);

}  // namespace testkit
