#pragma once
// The short debug form of a duration that log lines and error texts show:
// 5s, 1.5s, 250ms, 12.5µs, 0ns.

#include <chrono>
#include <string>

namespace servers_pool {

std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace servers_pool
