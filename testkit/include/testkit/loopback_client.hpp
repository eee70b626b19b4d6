#pragma once
// A plain TCP client connection to a program under test on 127.0.0.1, for
// tests that speak to it byte by byte.

#include <cstdint>
#include <optional>

namespace testkit {

// A blocking TCP connection to 127.0.0.1:`port`, its descriptor for the
// caller to close; none when it is refused.
std::optional<int> connect_loopback(std::uint16_t port);

}  // namespace testkit
