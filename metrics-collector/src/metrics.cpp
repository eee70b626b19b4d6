#include "metrics_collector/metrics.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "errors/text.hpp"
#include "logging/logger.hpp"

namespace metrics_collector {

namespace {

constexpr std::string_view log_target = "metrics_collector::helper";

std::mutex collector_mutex;
std::optional<DomainSocketAddress> collector_address;  // guarded by collector_mutex
std::atomic<std::uint64_t> generation{0};

// The debug form of the metadata announced for a name.
std::string meta_debug(std::string_view name, MetricId id) {
    return fmt::format("Meta {{ name: {}, id: {} }}", errors::quoted(name), id);
}

}  // namespace

MetricId register_metric(std::string_view name) {
    const MetricId id = metric_id_of(name);
    TYRN_LOG_DEBUG(log_target, "Not registering metric {} due to inactive sender", meta_debug(name, id));
    return id;
}

void metric_set(MetricId, std::uint64_t) noexcept {}

void metric_add(MetricId, std::uint64_t) noexcept {}

void metric_record_duration(MetricId, std::uint64_t) noexcept {}

void set_collector_config(const DomainSocketAddress& address) {
    const std::lock_guard lock(collector_mutex);
    collector_address = address;
}

std::optional<DomainSocketAddress> collector_config() {
    const std::lock_guard lock(collector_mutex);
    return collector_address;
}

void bump_sender_generation() noexcept { generation.fetch_add(1, std::memory_order_seq_cst); }

std::uint64_t sender_generation() noexcept { return generation.load(std::memory_order_seq_cst); }

}  // namespace metrics_collector
