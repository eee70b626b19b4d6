#pragma once
// The health check's settings, the `healthcheck` record of the vintrel
// settings: who the probe logs in as, which database, and how often.

#include <string>
#include <string_view>

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "config_reader/value.hpp"

namespace kolda::healthcheck {

struct HealthCheckCfg {
    std::string db_user = "velk";                                              // db-user
    std::string db_name = "vintrel";                                           // db-name
    config_reader::Duration interval = config_reader::Duration::from_secs(5);  // greater than zero
    friend bool operator==(const HealthCheckCfg&, const HealthCheckCfg&) = default;
};

inline constexpr std::string_view expecting_healthcheck_cfg = "struct HealthCheckCfg";

// A mapping of `db-user`, `db-name` and `interval` (each optional, no other
// key) or a sequence of up to three values in that order. A zero interval
// is refused: the cycle timer cannot run with it.
config_reader::ReadResult<HealthCheckCfg> read_healthcheck_config(const config_reader::Value& value);

}  // namespace kolda::healthcheck
