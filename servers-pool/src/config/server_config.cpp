/*
 * Builds a ServerConfig from one configuration mapping in successive passes, each working on the
 * entries the pass before handed on. The first pass fills the connections and collects its
 * leftovers in kept; the second takes the server-level settings from kept and collects in
 * remaining. The cluster is then looked up in remaining, and the rate limits are read from that
 * same list last. The first failing step ends the reading with its error, so no partly filled
 * configuration is returned.
 */
#include "servers_pool/config/server_config.hpp"

#include <fmt/format.h>

#include "config_reader/map_reader.hpp"
#include "servers_pool/config/address_form.hpp"
#include "servers_pool/config/tls_reader.hpp"

namespace servers_pool::config {

using config_reader::Duration;
using config_reader::Entry;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

constexpr std::string_view expecting_server_config = "struct ServerConfig";

// An error from read_u64 passes through unchanged, and the zero test runs on a successful read
// alone, as a failed result has no number to dereference. So 0 is refused and 1 is the smallest
// allowance accepted.
ReadResult<std::uint64_t> read_allowance(const Value& value) {
    auto allowance = config_reader::read_u64(value);
    if (allowance && *allowance == 0) {
        return std::unexpected(ReaderError::invalid_value(value, "a non-zero `allowance`"));
    }
    return allowance;
}

ReadResult<std::vector<ServerConnectionCfg>> read_connections(const Value& value) {
    auto connections = config_reader::read_sequence<ServerConnectionCfg>(value, read_connection_cfg);
    // A sequence that reads without error can still have no elements, so emptiness is tested
    // separately and reported at the position of the list.
    if (connections && connections->empty()) {
        return std::unexpected(
            ReaderError::custom("The list of connections is empty, at least one element is needed", value.mark()));
    }
    return connections;
}

// The first entry with one of the three keys decides the kind of cluster, by the order of the
// entries and not of the tests below: with patroni written before address, patroni is read.
// Entries with other keys are skipped, and an error is returned when none matches. A matching
// entry that cannot be read ends the search too.
ReadResult<ClusterConfig> read_cluster(const std::vector<Entry>& entries, std::optional<config_reader::Mark> mark) {
    for (const Entry& entry : entries) {
        const std::string& key = entry.key.as_string();
        if (key == "address") {
            return config_reader::map_value(read_address(entry.value),
                                            [](server::Address a) { return ClusterConfig(std::move(a)); });
        }
        if (key == "patroni") {
            return config_reader::map_value(read_patroni_cluster(entry.value),
                                            [](PatroniCluster c) { return ClusterConfig(std::move(c)); });
        }
        if (key == "vintrel") {
            return config_reader::map_value(visit_vintrel_config(entry.value),
                                            [](VintrelConfig c) { return ClusterConfig(std::move(c)); });
        }
    }
    return std::unexpected(ReaderError::flattened_enum("ClusterConfig", mark));
}

}  // namespace

ReadResult<ServerConfig> read_server_settings(const Value& value) {
    ServerConfig config;
    std::vector<Entry> kept;
    auto first = config_reader::MapReader(value, expecting_server_config)
                     .required("connections", config.connections, read_connections)
                     .rest(kept)
                     .read();
    if (!first) {
        return std::unexpected(first.error());
    }

    GlobalServerSettings& global = config.global;
    std::vector<Entry> remaining;
    // This pass works on a plain list of entries, which has no position of its own, so the mark of
    // the whole mapping is handed over for error messages.
    auto server_level = config_reader::MapReader(kept, value.mark(), expecting_server_config)
                            .optional("inactive_timeout", global.inactive_timeout, config_reader::read_duration)
                            .optional("check_interval", global.check_interval, config_reader::read_duration)
                            .optional("lifetime", global.lifetime, config_reader::read_duration)
                            .optional("heart_beat_interval", global.heart_beat_interval,
                                      config_reader::non_zero_duration("heart_beat_interval"))
                            .optional("host_resolution_timeout", global.host_resolution_timeout,
                                      config_reader::read_duration)
                            .optional("tls_client", global.tls_client, tls::read_tls_client_config)
                            .rest(remaining)
                            .read();
    if (!server_level) {
        return std::unexpected(server_level.error());
    }

    auto cluster = read_cluster(remaining, value.mark());
    if (!cluster) {
        return std::unexpected(cluster.error());
    }
    global.cluster = std::move(*cluster);

    // read_cluster removes nothing from remaining, so the entry it used is still among those this
    // pass sees.
    auto rate = config_reader::MapReader(remaining, value.mark(), expecting_server_config)
                    .optional("interval", global.rate_limiting.interval, config_reader::non_zero_duration("interval"))
                    .optional("allowance", global.rate_limiting.allowance, read_allowance)
                    .read();
    if (!rate) {
        return std::unexpected(rate.error());
    }
    return config;
}

}  // namespace servers_pool::config
