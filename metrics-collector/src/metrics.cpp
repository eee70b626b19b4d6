// The metrics producer: per-thread collector connections, samples and announcements.
#include "metrics_collector/metrics.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "errors/error_chain.hpp"
#include "ipc_spsc/client.hpp"
#include "ipc_spsc/protocol.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/sender_backoff.hpp"

namespace metrics_collector {

namespace {

constexpr std::string_view log_target = "metrics_collector::helper";

using Clock = SenderBackoff::Clock;

std::mutex collector_mutex;
std::optional<DomainSocketAddress> collector_address;  // guarded by collector_mutex
std::atomic<std::uint64_t> generation{0};

// One thread's side of metrics export.
struct ThreadMetrics {
    explicit ThreadMetrics(Clock::time_point created) : backoff(created) {}

    std::optional<ipc_spsc::Producer> producer;
    bool slot_in_use = false;  // catches re-entrant use on this thread
    SenderBackoff backoff;
    std::uint64_t generation = 0;
    // Names waiting to be announced on the next usable connection.
    std::unordered_set<std::string> queued;
};

// Trivially destructible, so still readable while the thread's other
// thread-locals are being destroyed.
thread_local ThreadMetrics* thread_metrics = nullptr;
thread_local bool thread_ended = false;

// Destroys the thread's state at thread end: pending samples are published,
// the ring is unmapped and the socket closed; the held names are discarded.
struct ThreadMetricsOwner {
    ~ThreadMetricsOwner() {
        thread_ended = true;
        delete std::exchange(thread_metrics, nullptr);
    }
};
thread_local ThreadMetricsOwner thread_metrics_owner;

// The calling thread's state, made on first use; null once the thread ends.
ThreadMetrics* this_thread_metrics() {
    if (thread_metrics != nullptr || thread_ended) {
        return thread_metrics;
    }
    (void)&thread_metrics_owner;  // constructs the owner, so that the state goes with the thread
    thread_metrics = new (std::nothrow) ThreadMetrics(Clock::now());  // null: this write is dropped
    return thread_metrics;
}

class SlotBorrow {
public:
    explicit SlotBorrow(ThreadMetrics& state) noexcept : flag_(state.slot_in_use) { flag_ = true; }
    ~SlotBorrow() { flag_ = false; }
    SlotBorrow(const SlotBorrow&) = delete;
    SlotBorrow& operator=(const SlotBorrow&) = delete;

private:
    bool& flag_;
};

ipc_spsc::Meta meta_of(std::string_view name) { return ipc_spsc::Meta{std::string(name), metric_id_hash(name)}; }

void queue_metric(ThreadMetrics* state, std::string_view name) {
    if (state != nullptr) {
        state->queued.emplace(name);
    }
}

// After a failed announcement: the connection goes (a frame may be half
// written) and the next write or registration reopens at once.
void reset_sender(ThreadMetrics& state) {
    state.producer.reset();
    state.backoff.reset(Clock::now());
}

// Announces every held name before `deadline`. On the first failure that
// name and every name not yet sent stay held, and the connection is reset.
// False when the connection is gone.
bool flush_queued_metrics(ThreadMetrics& state, ipc_spsc::Deadline deadline) {
    if (state.queued.empty()) {
        return true;
    }
    auto names = std::exchange(state.queued, {});
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (!ipc_spsc::send_message(state.producer->socket(), meta_of(*it), deadline)) {
            for (; it != names.end(); ++it) {
                state.queued.insert(*it);
            }
            reset_sender(state);
            return false;
        }
    }
    return true;
}

enum class OpenOutcome { NoAddress, NotYet, Failed, Opened };

// Drops the thread's connection and, back-off permitting, opens a new one
// to the current address and announces the held names on it, all before
// `deadline`.
OpenOutcome reopen_sender(ThreadMetrics& state, std::uint64_t current_generation, ipc_spsc::Deadline deadline) {
    state.generation = current_generation;
    state.producer.reset();
    std::optional<DomainSocketAddress> address = collector_config();
    if (!address) {
        return OpenOutcome::NoAddress;
    }
    const auto now = Clock::now();
    const std::optional<std::uint64_t> attempt = state.backoff.begin_attempt(now);
    if (!attempt) {
        return OpenOutcome::NotYet;
    }
    auto producer = ipc_spsc::open_producer(*address, deadline);
    if (!producer) {
        TYRN_LOG_WARN(log_target, "Failed to open a metrics sender (attempt {}): {}", *attempt,
                      errors::ErrorChain{producer.error()});
        return OpenOutcome::Failed;
    }
    state.backoff.succeeded();
    state.producer.emplace(std::move(*producer));
    if (*attempt >= 2) {
        TYRN_LOG_INFO(log_target, "Connection established after attempt #{}", *attempt);
    }
    return flush_queued_metrics(state, deadline) ? OpenOutcome::Opened : OpenOutcome::Failed;
}

void write_sample(MetricId id, MetricKind kind, std::uint64_t value) noexcept {
    ThreadMetrics* state = this_thread_metrics();
    if (state == nullptr || state->slot_in_use) {
        return;
    }
    SlotBorrow borrow(*state);
    const std::uint64_t current = generation.load(std::memory_order_seq_cst);
    try {
        if (state->generation < current || !state->producer) {
            if (reopen_sender(*state, current, Clock::now() + collector_io_bound) != OpenOutcome::Opened) {
                return;
            }
        } else if (!state->queued.empty() && !flush_queued_metrics(*state, Clock::now() + collector_io_bound)) {
            return;
        }
    } catch (...) {
        return;  // an allocation failed on the slow path: the sample is dropped
    }
    state->producer->queue().push(id.value, static_cast<std::uint64_t>(kind), value);
}

void not_registering(ThreadMetrics* state, const ipc_spsc::Meta& meta) {
    TYRN_LOG_DEBUG(log_target, "Not registering metric {} due to inactive sender", ipc_spsc::debug_text(meta));
    queue_metric(state, meta.name);
}

}  // namespace

MetricId register_metric(std::string_view name) {
    const ipc_spsc::Meta meta = meta_of(name);
    const MetricId id{meta.id};
    ThreadMetrics* state = this_thread_metrics();
    if (state == nullptr || state->slot_in_use) {
        not_registering(state, meta);
        return id;
    }
    SlotBorrow borrow(*state);
    // One bound for the whole call: opening, the held names and this name.
    const auto deadline = Clock::now() + collector_io_bound;
    const std::uint64_t current = generation.load(std::memory_order_seq_cst);
    if (state->generation >= current && state->producer) {
        if (!flush_queued_metrics(*state, deadline)) {
            not_registering(state, meta);
            return id;
        }
    } else if (reopen_sender(*state, current, deadline) != OpenOutcome::Opened) {
        not_registering(state, meta);
        return id;
    }
    auto sent = ipc_spsc::send_message(state->producer->socket(), meta, deadline);
    if (sent) {
        TYRN_LOG_DEBUG(log_target, "Registered metric {}", ipc_spsc::debug_text(meta));
        return id;
    }
    const ipc_spsc::ProducerError error(ipc_spsc::ProducerError::SendUserMessage{std::move(sent.error())});
    TYRN_LOG_WARN(log_target, "Unable to send metric metadata {}: {}", ipc_spsc::debug_text(meta),
                  errors::ErrorChain{error});
    queue_metric(state, name);
    reset_sender(*state);
    return id;
}

void metric_set(MetricId id, std::uint64_t value) noexcept { write_sample(id, MetricKind::Set, value); }

void metric_add(MetricId id, std::uint64_t value) noexcept { write_sample(id, MetricKind::Add, value); }

void metric_record_duration(MetricId id, std::uint64_t nanoseconds) noexcept {
    write_sample(id, MetricKind::Duration, nanoseconds);
}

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
