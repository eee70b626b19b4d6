// The metrics producer: per-thread collector connections, samples and announcements.
#include "metrics_collector/metrics.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>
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
// Set once an address is: until then a thread has nothing to open, and its
// samples are dropped without taking the lock above (relays write several
// per transaction, from every worker).
std::atomic<bool> collector_known{false};
std::atomic<std::uint64_t> generation{0};

// Every name registered in this process, in registration order. Each
// connection announces all of them before it carries a sample, so that a
// collector met after a reload or a reconnection can name every id it sees,
// whichever thread registered the name and whichever thread writes it.
class NameRegistry {
public:
    // The name's place in the order; a name registered before keeps its place.
    std::size_t add(std::string_view name) {
        const std::lock_guard lock(mutex_);
        if (const auto found = places_.find(name); found != places_.end()) {
            return found->second;
        }
        const std::size_t place = names_.size();
        names_.emplace_back(name);
        places_.emplace(names_.back(), place);
        size_.store(names_.size(), std::memory_order_release);
        return place;
    }

    // How many names there are: one atomic load, for the sample path.
    std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }

    // Copies of the names from place `first` on.
    std::vector<std::string> from(std::size_t first) const {
        const std::lock_guard lock(mutex_);
        return first < names_.size()
                   ? std::vector<std::string>(names_.begin() + static_cast<std::ptrdiff_t>(first), names_.end())
                   : std::vector<std::string>{};
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> names_;                             // stable, so the map can view them
    std::unordered_map<std::string_view, std::size_t> places_;  // name -> place in names_
    std::atomic<std::size_t> size_{0};
};

// Never destroyed: threads may still register or write while the process
// ends.
NameRegistry& registry() {
    static NameRegistry* const names = new NameRegistry;
    return *names;
}

// One thread's side of metrics export.
struct ThreadMetrics {
    explicit ThreadMetrics(Clock::time_point created) : backoff(created) {}

    std::optional<ipc_spsc::Producer> producer;
    bool slot_in_use = false;  // catches re-entrant use on this thread
    SenderBackoff backoff;
    std::uint64_t generation = 0;
    // The registry's first `announced` names went out on this connection.
    std::size_t announced = 0;
};

// Trivially destructible, so still readable while the thread's other
// thread-locals are being destroyed.
thread_local ThreadMetrics* thread_metrics = nullptr;
thread_local bool thread_ended = false;

// Destroys the thread's state at thread end: pending samples are published,
// the ring is unmapped and the socket closed.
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

void drop_connection(ThreadMetrics& state) {
    state.producer.reset();
    state.announced = 0;
}

// After a failed announcement: the connection goes (a frame may be half
// written) and the next write or registration reopens at once.
void reset_sender(ThreadMetrics& state) {
    drop_connection(state);
    state.backoff.reset(Clock::now());
}

// Announces, before `deadline`, the registered names this connection has
// not had yet, in their order. A name that fails stays unannounced, as do
// the names after it.
errors::Result<void, ipc_spsc::SendError> announce_registered(ThreadMetrics& state, ipc_spsc::Deadline deadline) {
    if (registry().size() <= state.announced) {
        return {};
    }
    for (const std::string& name : registry().from(state.announced)) {
        auto sent = ipc_spsc::send_message(state.producer->socket(), meta_of(name), deadline);
        if (!sent) {
            return sent;
        }
        ++state.announced;
    }
    return {};
}

enum class OpenOutcome { NoAddress, NotYet, Failed, Opened };

// Drops the thread's connection and, back-off permitting, opens a new one
// to the current address and announces every registered name on it, all
// before `deadline`. A connection that cannot take the names counts as a
// failed attempt, so the back-off spaces the next one.
OpenOutcome reopen_sender(ThreadMetrics& state, std::uint64_t current_generation, ipc_spsc::Deadline deadline) {
    state.generation = current_generation;
    drop_connection(state);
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
    state.producer.emplace(std::move(*producer));
    if (auto announced = announce_registered(state, deadline); !announced) {
        const ipc_spsc::ProducerError error(ipc_spsc::ProducerError::SendUserMessage{std::move(announced.error())});
        TYRN_LOG_WARN(log_target, "Failed to open a metrics sender (attempt {}): {}", *attempt,
                      errors::ErrorChain{error});
        drop_connection(state);
        return OpenOutcome::Failed;
    }
    state.backoff.succeeded();
    if (*attempt >= 2) {
        TYRN_LOG_INFO(log_target, "Connection established after attempt #{}", *attempt);
    }
    return OpenOutcome::Opened;
}

void write_sample(MetricId id, MetricKind kind, std::uint64_t value) noexcept {
    ThreadMetrics* state = this_thread_metrics();
    if (state == nullptr || state->slot_in_use) {
        return;
    }
    if (!state->producer && !collector_known.load(std::memory_order_acquire)) {
        return;
    }
    SlotBorrow borrow(*state);
    const std::uint64_t current = generation.load(std::memory_order_seq_cst);
    if (!state->producer && state->generation >= current && !state->backoff.may_attempt(Clock::now())) {
        return;  // the collector was not reached: no look at its address until the back-off is over
    }
    try {
        if (state->generation < current || !state->producer) {
            if (reopen_sender(*state, current, Clock::now() + collector_io_bound) != OpenOutcome::Opened) {
                return;
            }
        } else if (registry().size() > state->announced &&
                   !announce_registered(*state, Clock::now() + collector_io_bound)) {
            reset_sender(*state);
            return;
        }
    } catch (...) {
        return;  // an allocation failed on the slow path: the sample is dropped
    }
    state->producer->queue().push(id.value, static_cast<std::uint64_t>(kind), value);
}

void not_registering(const ipc_spsc::Meta& meta) {
    TYRN_LOG_DEBUG(log_target, "Not registering metric {} due to inactive sender", ipc_spsc::debug_text(meta));
}

}  // namespace

MetricId register_metric(std::string_view name) {
    const ipc_spsc::Meta meta = meta_of(name);
    const MetricId id{meta.id};
    const std::size_t place = registry().add(name);
    ThreadMetrics* state = this_thread_metrics();
    if (state == nullptr || state->slot_in_use) {
        not_registering(meta);
        return id;
    }
    SlotBorrow borrow(*state);
    // One bound for the whole call: opening, the names this connection has
    // not had, and this name.
    const auto deadline = Clock::now() + collector_io_bound;
    const std::uint64_t current = generation.load(std::memory_order_seq_cst);
    errors::Result<void, ipc_spsc::SendError> sent;
    if (state->generation >= current && state->producer) {
        const bool announced_here = place < state->announced;
        sent = announce_registered(*state, deadline);
        if (sent && announced_here) {
            // Announced again, as every registration is, but only when the
            // socket takes it at once: this connection has told the
            // collector the name already, and a collector that stopped
            // reading must not hold up every registering thread.
            if (!ipc_spsc::writable_now(state->producer->socket())) {
                not_registering(meta);
                return id;
            }
            sent = ipc_spsc::send_message(state->producer->socket(), meta, deadline);
        }
    } else if (reopen_sender(*state, current, deadline) != OpenOutcome::Opened) {
        not_registering(meta);  // the name goes out with the others on the next connection
        return id;
    }
    if (sent) {
        TYRN_LOG_DEBUG(log_target, "Registered metric {}", ipc_spsc::debug_text(meta));
        return id;
    }
    const ipc_spsc::ProducerError error(ipc_spsc::ProducerError::SendUserMessage{std::move(sent.error())});
    TYRN_LOG_WARN(log_target, "Unable to send metric metadata {}: {}", ipc_spsc::debug_text(meta),
                  errors::ErrorChain{error});
    reset_sender(*state);
    return id;
}

void metric_set(MetricId id, std::uint64_t value) noexcept { write_sample(id, MetricKind::Set, value); }

void metric_add(MetricId id, std::uint64_t value) noexcept { write_sample(id, MetricKind::Add, value); }

void metric_record_duration(MetricId id, std::uint64_t nanoseconds) noexcept {
    write_sample(id, MetricKind::Duration, nanoseconds);
}

void set_collector_config(const DomainSocketAddress& address) {
    {
        const std::lock_guard lock(collector_mutex);
        collector_address = address;
    }
    collector_known.store(true, std::memory_order_release);
}

std::optional<DomainSocketAddress> collector_config() {
    const std::lock_guard lock(collector_mutex);
    return collector_address;
}

void bump_sender_generation() noexcept { generation.fetch_add(1, std::memory_order_seq_cst); }

std::uint64_t sender_generation() noexcept { return generation.load(std::memory_order_seq_cst); }

}  // namespace metrics_collector
