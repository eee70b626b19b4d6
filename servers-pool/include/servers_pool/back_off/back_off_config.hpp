#pragma once
// The three numbers that shape the wait between failed connection attempts.

#include <cstdint>

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "config_reader/value.hpp"

namespace servers_pool::back_off {

struct BackOffConfig {
    // The attempt at which the wait reaches `max_wait`; 0 means `max_wait` from the first retry.
    std::uint64_t max_wait_at = 5;
    config_reader::Duration min_wait = config_reader::Duration::from_secs(1);
    config_reader::Duration max_wait = config_reader::Duration::from_secs(20);

    bool operator==(const BackOffConfig&) const = default;
};

// The value of `servers_retry_back_off`: all three keys required (null is an
// empty mapping). The interpolation divides by `max_wait_at` - 1 and needs
// `min_wait` <= `max_wait`, so a `max_wait_at` of 1 and a `min_wait` longer
// than `max_wait` are refused here with a value error naming the key.
config_reader::ReadResult<BackOffConfig> read_back_off_config(const config_reader::Value& value);

}  // namespace servers_pool::back_off
