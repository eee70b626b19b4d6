#pragma once
// Scattering a duration by a fraction around its value, so that backends
// opened or returned together do not expire together.

#include <chrono>

namespace servers_pool::randomness {

// d scaled by a factor drawn uniformly from [1 - s, 1 + s); `s` must be in [0, 1].
std::chrono::nanoseconds spread(std::chrono::nanoseconds d, double s);

}  // namespace servers_pool::randomness
