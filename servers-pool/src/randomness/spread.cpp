// Random scattering of durations.
#include "servers_pool/randomness/spread.hpp"

#include <cassert>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "runtime/random.hpp"

namespace servers_pool::randomness {

// The result is uniform around d, between d*(1-s) and d*(1+s): 10 s with s = 0.2 gives 8 s to 12
// s.
std::chrono::nanoseconds spread(std::chrono::nanoseconds d, double s) {
    // Written as a negated range test so that a NaN fails it as well.
    if (!(s >= 0.0 && s <= 1.0)) {
        // A programming error: callers pass constants.
        fmt::print(stderr, "spread ({}) must be in [0, 1] range\n", s);
        std::abort();
    }
    const double u = static_cast<double>(runtime::thread_rng()()) * 0x1p-64;
    const double nanos = static_cast<double>(d.count());
    const double x = nanos + (u - 0.5) * 2.0 * s * nanos;
    if (x <= 0.0) {
        return std::chrono::nanoseconds(0);
    }
    // max() rounds up to 2^63 as a double, which no longer fits the integer, so equality must
    // saturate too.
    if (x >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(x));
}

}  // namespace servers_pool::randomness
