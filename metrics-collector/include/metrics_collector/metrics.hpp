#pragma once
// Registering metrics and writing samples. Samples are best effort: nothing
// here fails towards the caller or blocks it.
//
// The producer that ships samples to the collector is not built yet: until
// then every sample is dropped and every registration finds no sender.

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics_collector/domain_socket_address.hpp"
#include "metrics_collector/metric_id.hpp"

namespace metrics_collector {

// The id of `name`; announces the name to the collector where it can.
MetricId register_metric(std::string_view name);

// Sets the metric to `value`.
void metric_set(MetricId id, std::uint64_t value) noexcept;
// Adds `value` to the metric.
void metric_add(MetricId id, std::uint64_t value) noexcept;
inline void metric_increment(MetricId id) noexcept { metric_add(id, 1); }
// Records one measured duration in whole nanoseconds.
void metric_record_duration(MetricId id, std::uint64_t nanoseconds) noexcept;

// The collector address; replaces any earlier one, never cleared.
void set_collector_config(const DomainSocketAddress& address);
std::optional<DomainSocketAddress> collector_config();

// Makes every thread reopen its collector connection on its next use.
void bump_sender_generation() noexcept;
std::uint64_t sender_generation() noexcept;

}  // namespace metrics_collector
