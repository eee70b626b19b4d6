#pragma once
// After each failed attempt to open a backend: give up, retry at once, or
// wait and retry. The wait grows linearly from `min_wait` to `max_wait` over
// `max_wait_at` attempts (the first failure waits `min_wait`), plus 0 to
// 2.999 s of jitter.
//
//   BackOff back_off = new_back_off(settings);
//   switch (auto decision = back_off_next(back_off, std::move(error)); ...)
//
// Log target servers_pool::back_off (the retry lines, at warning level).

#include <chrono>
#include <cstdint>
#include <variant>

#include "errors/io_error.hpp"
#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/server/establish.hpp"

namespace servers_pool::back_off {

using Nanos = std::chrono::nanoseconds;

struct BackOff {
    std::uint64_t max_wait_at = 0;
    std::uint64_t attempt = 0;
    Nanos min_wait{0};
    Nanos max_wait{0};  // never below min_wait
};

struct Wait {
    Nanos duration;
};
struct RetryNow {};
struct GiveUp {
    server::ServerEstablishError error;
};
using BackOffDecision = std::variant<Wait, RetryNow, GiveUp>;

// A `max_wait` below `min_wait` is raised to it, and either beyond about
// 292 years is cut to that, so that no value given can make the arithmetic
// fail or a wait come out negative.
BackOff new_back_off(const BackOffConfig& config);

BackOffDecision back_off_next(BackOff& back_off, server::ServerEstablishError error);

// The decision for a failure that carries this I/O error: Wait, RetryNow or
// nothing (give up).
std::variant<std::monostate, Wait, RetryNow> back_off_delay(const BackOff& back_off, const errors::IoError& error);

// Counts one more failure of something always worth retrying (a cluster
// join) and gives the wait before the next attempt, jitter included.
Nanos back_off_retry(BackOff& back_off);

// The wait before the jitter for the current attempt (`attempt` failures so
// far): `min_wait` after the first, one step of (`max_wait` - `min_wait`) /
// (`max_wait_at` - 1) more after each further one, `max_wait` from then on.
Nanos base_wait(const BackOff& back_off);

}  // namespace servers_pool::back_off
