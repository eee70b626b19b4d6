#pragma once
// A cluster run by vintrel: how the pooler joins it as a listening member.
// The UDP transport and health-check records belong to the consensus library;
// until their readers exist their values are kept as written.

#include <optional>

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "connection/address.hpp"
#include "config_reader/value.hpp"

namespace servers_pool::config {

struct VintrelConfig {
    // Node settings, written in kebab-case beside the other keys.
    connection::IpAddress ip;
    std::optional<config_reader::Value> udp;  // absent: every default of the transport
    config_reader::Duration hello_retry_interval = config_reader::Duration::from_secs(1);

    // Greater than zero: the watch task polls at this period.
    config_reader::Duration readonly_statements_poll_period = config_reader::Duration::from_secs(15);
    std::optional<config_reader::Value> healthcheck;  // absent: every default of the health check
};

// "struct VintrelConfig": the name the reader's type errors use.
inline constexpr std::string_view expecting_vintrel_config = "struct VintrelConfig";

// The value of `vintrel`; null and non-mappings are refused.
config_reader::ReadResult<VintrelConfig> visit_vintrel_config(const config_reader::Value& value);

// Copies share nothing.
VintrelConfig clone_vintrel_config(const VintrelConfig& config);

}  // namespace servers_pool::config
