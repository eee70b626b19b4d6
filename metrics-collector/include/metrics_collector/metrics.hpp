#pragma once
// Registering metrics and writing samples for the outside collector.
//
//   const MetricId queue = register_metric("tyrn.queue");   // once
//   metric_set(queue, waiting);                             // as often as needed
//
// Every thread that writes has its own collector connection (a Unix socket
// that handed over a shared-memory ring), opened lazily by its first write
// or registration, reopened after bump_sender_generation(), and retried with
// a growing back-off (0 s, 10 s, 20 s, ... up to 300 s) while the collector
// is away. On a connected thread a sample is a few plain stores into the
// ring: no lock, no system call, no allocation.
//
// Samples are best effort: nothing here fails towards the caller. A sample
// that cannot be written at once is dropped.
//
// The process keeps every name registered. Each connection, on every
// thread, announces all of them (a Meta each) before it carries a sample,
// and a connection that is already open announces a name registered
// elsewhere before its next sample: whatever thread writes an id, and
// after every reload or reconnection, the collector can name it.
// Socket work is bounded so that a collector that stops reading cannot stall
// a worker thread: opening, a registration's announcement and the
// announcement of the held names each give up after `collector_io_bound`.
//
// Log target "metrics_collector::helper".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics_collector/domain_socket_address.hpp"
#include "metrics_collector/metric_id.hpp"

namespace metrics_collector {

// The code stored with every sample in the ring.
enum class MetricKind : std::uint64_t {
    Add = 0,       // the value is added to the metric
    Set = 1,       // the value becomes the metric's current value
    Duration = 4,  // the value is one measured duration in nanoseconds
};

// The longest that one open, one announcement or one announcement of the
// held names may block the calling thread.
inline constexpr std::chrono::seconds collector_io_bound{2};

// The id of `name` (the metric-id hash); keeps the name and announces it
// on this thread's connection where it can (else it goes out on the next
// connection). Each call announces again, if the connection takes it at
// once when it has announced the name before.
MetricId register_metric(std::string_view name);

// Sets the metric to `value`.
void metric_set(MetricId id, std::uint64_t value) noexcept;
// Adds `value` to the metric.
void metric_add(MetricId id, std::uint64_t value) noexcept;
inline void metric_increment(MetricId id) noexcept { metric_add(id, 1); }
// Records one measured duration in whole nanoseconds.
void metric_record_duration(MetricId id, std::uint64_t nanoseconds) noexcept;

// The collector address; replaces any earlier one, never cleared. Existing
// connections are kept until they next reopen.
void set_collector_config(const DomainSocketAddress& address);
std::optional<DomainSocketAddress> collector_config();

// Makes every thread reopen its collector connection (with the address then
// set) on its next write or registration.
void bump_sender_generation() noexcept;
std::uint64_t sender_generation() noexcept;

}  // namespace metrics_collector
