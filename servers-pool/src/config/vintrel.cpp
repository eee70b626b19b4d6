// Reading the vintrel cluster settings.
#include "servers_pool/config/vintrel.hpp"

#include "config_reader/map_reader.hpp"
#include "kolda/udp/config.hpp"

namespace servers_pool::config {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

// One flat mapping is read in two passes. The first takes the cluster's own keys and collects the
// others in `node_entries`; the second reads the node's keys from those. With `healthcheck`, `ip`
// and `udp` given, the first pass takes `healthcheck` and leaves `ip` and `udp` to the second.
ReadResult<VintrelConfig> visit_vintrel_config(const Value& value) {
    VintrelConfig config;
    std::vector<config_reader::Entry> node_entries;
    // Stays null unless the key is present, so the zero check below applies only to a configured
    // period and its error can refer to that very value.
    const Value* poll_period = nullptr;
    auto own = config_reader::MapReader(value, expecting_vintrel_config)
                   .null_refused()
                   .integer_keys_allowed()
                   .optional("readonly_statements_poll_period", config.readonly_statements_poll_period,
                             [&poll_period](const Value& v) {
                                 poll_period = &v;
                                 return config_reader::read_duration(v);
                             })
                   .optional("healthcheck", config.healthcheck, kolda::healthcheck::read_healthcheck_config)
                   .rest(node_entries)
                   .read();
    if (!own) {
        return std::unexpected(own.error());
    }
    // The watch task cannot poll with a zero period.
    if (poll_period != nullptr && config.readonly_statements_poll_period.is_zero()) {
        return std::unexpected(
            ReaderError::invalid_value(*poll_period, "a non-zero `readonly_statements_poll_period`"));
    }
    // Held as an optional until the reader fills it. The key is required, so a successful read is
    // what makes the dereference below valid; keep it after the error check.
    std::optional<connection::IpAddress> ip;
    // The leftover entries are passed with the mark of the whole mapping they came from.
    auto node = config_reader::MapReader(node_entries, value.mark(), expecting_vintrel_config)
                    .integer_keys_allowed()
                    .optional("udp", config.node.udp, kolda::udp::config::read_udp_config)
                    .optional("hello-retry-interval", config.node.hello_retry_interval, config_reader::read_duration)
                    .required("ip", ip, config_reader::read_ip_address)
                    .read();
    if (!node) {
        return std::unexpected(node.error());
    }
    config.node.ip = *ip;
    return config;
}

VintrelConfig clone_vintrel_config(const VintrelConfig& config) { return config; }

}  // namespace servers_pool::config
