// A server address's shared state: idle queue, running backends, attempts.
#include "servers_pool/server/shared.hpp"

#include <algorithm>
#include <vector>

#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "servers_pool/randomness/spread.hpp"
#include "servers_pool/server/heart_beat.hpp"
#include "stats/types.hpp"

namespace servers_pool::server {

namespace {
constexpr const char* log_target = "servers_pool::server::shared";
}

SharedState new_server_state(std::uint64_t initial, runtime::Duration heart_beat_interval) {
    auto state = std::make_shared<ServerSharedState>();
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(initial, 1024));
    state->running.reserve(room);
    state->connecting.reserve(room);
    state->heart_beat_interval = heart_beat_interval;
    runtime::spawn(heart_beat_query(state, heart_beat_interval));  // detached
    return state;
}

ServerShared& ServerShared::operator=(ServerShared&& other) noexcept {
    if (this != &other) {
        release();
        address_ = std::move(other.address_);
        state_ = std::move(other.state_);
        in_use_gauge_ = other.in_use_gauge_;
        down = other.down;
    }
    return *this;
}

ServerShared::~ServerShared() { release(); }

void ServerShared::release() noexcept {
    if (!state_) {
        return;
    }
    close_lane(*state_);
    drop_server_backends(*state_);
    state_->stopped.store(true, std::memory_order_relaxed);
    state_.reset();
}

ServerShared new_server_shared(Address address, std::uint64_t initial, runtime::Duration heart_beat_interval,
                               const std::string& server_name) {
    const auto gauge = metrics_collector::register_metric(server_name + ".in_use");
    metrics_collector::metric_set(gauge, 0);
    return ServerShared(std::move(address), new_server_state(initial, heart_beat_interval), gauge);
}

ArrivalMark::ArrivalMark(SharedState state) : state_(std::move(state)) {
    state_->arriving.fetch_add(1, std::memory_order_relaxed);
}

ArrivalMark& ArrivalMark::operator=(ArrivalMark&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void ArrivalMark::release() noexcept {
    if (state_) {
        state_->arriving.fetch_sub(1, std::memory_order_relaxed);
        state_.reset();
    }
}

void add_idle_backend(ServerSharedState& state, BackendBox backend, std::atomic<std::uint64_t>* leaving) {
    TYRN_LOG_DEBUG(log_target, "Adding {} to the pool", *backend);
    mark_backend_waiting(*backend);
    std::lock_guard lock(state.idle_lock);
    state.idle.push_back(std::move(backend));
    if (leaving != nullptr) {
        leaving->fetch_sub(1, std::memory_order_relaxed);
    }
}

namespace {

// Under C: the front backend of `address`, moved into `running`. Backends
// opened for an address the server has left (a heart-beat check put one back
// after a switch-over) go to `stale`, to be closed outside the locks.
BackendBox take_front_locked(ServerSharedState& state, const Address& address, runtime::AbortHandle& abort_handle,
                             std::size_t& in_use, std::vector<BackendBox>& stale) {
    while (!state.idle.empty()) {
        BackendBox candidate = std::move(state.idle.front());
        state.idle.pop_front();
        if (!(candidate->address == address)) {
            stale.push_back(std::move(candidate));
            continue;
        }
        {
            std::lock_guard running(state.running_lock);
            state.running.insert_or_assign(candidate->id, std::move(abort_handle));
            in_use = state.running.size();
        }
        mark_backend_active(*candidate);
        return candidate;
    }
    return nullptr;
}

void log_stale(const std::vector<BackendBox>& stale) {
    for (std::size_t i = 0; i < stale.size(); ++i) {
        TYRN_LOG_DEBUG(log_target, "Dropping connection made before the server switch");
    }
}

}  // namespace

BackendBox take_idle_backend(const ServerShared& server, runtime::AbortHandle& abort_handle, TakeFor taker) {
    ServerSharedState& state = *server.state();
    std::size_t in_use = 0;
    BackendBox taken;
    std::vector<BackendBox> stale;
    {
        std::lock_guard idle(state.idle_lock);
        taken = take_front_locked(state, server.address(), abort_handle, in_use, stale);
        if (!taken && taker == TakeFor::NewRequest) {
            ++state.waiting;
        } else if (taken && taker == TakeFor::Waiter && state.waiting > 0) {
            --state.waiting;
        }
    }
    log_stale(stale);
    if (!taken) {
        return nullptr;
    }
    metrics_collector::metric_set(server.in_use_gauge(), in_use);
    return taken;
}

void add_waiting(ServerSharedState& state) {
    std::lock_guard idle(state.idle_lock);
    ++state.waiting;
}

void remove_waiting(ServerSharedState& state) {
    std::lock_guard idle(state.idle_lock);
    if (state.waiting > 0) {
        --state.waiting;
    }
}

BackendBox take_through_lane(ServerSharedState& state, runtime::AbortHandle& abort_handle) {
    std::size_t in_use = 0;
    BackendBox taken;
    std::vector<BackendBox> stale;
    {
        std::lock_guard idle(state.idle_lock);
        if (!state.lane_open || state.waiting != 0 || !state.lane_address) {
            return nullptr;
        }
        taken = take_front_locked(state, *state.lane_address, abort_handle, in_use, stale);
    }
    log_stale(stale);
    if (!taken) {
        return nullptr;
    }
    metrics_collector::metric_set(state.in_use_gauge, in_use);
    return taken;
}

namespace {

constexpr const char* instance_target = "servers_pool::server::instance";
constexpr double idle_spread = 0.2;

}  // namespace

BackendBox put_back_through_lane(ServerSharedState& state, BackendBox backend) {
    const Instant now = Clock::now();
    if (backend_expired(*backend, now)) {
        return backend;
    }
    const runtime::Duration timeout(state.lane_inactive_timeout.load(std::memory_order_relaxed));
    const Instant expiration = now + randomness::spread(timeout, idle_spread);
    // The lines the pool actor logs for this path, formatted while the
    // backend is still ours.
    std::optional<std::string> described;
    if (logging::enabled(logging::Level::Debug, instance_target) ||
        logging::enabled(logging::Level::Debug, log_target)) {
        described = fmt_backend(*backend);
    }
    std::size_t in_use = 0;
    std::atomic<bool>* available = nullptr;
    {
        std::lock_guard idle(state.idle_lock);
        if (!state.lane_open || state.waiting != 0 || !state.lane_address ||
            !(backend->address == *state.lane_address)) {
            return backend;
        }
        if (backend->server_version && !state.version_known->load(std::memory_order_relaxed)) {
            return backend;  // the actor announces it
        }
        {
            std::lock_guard running(state.running_lock);
            state.running.erase(backend->id);
            in_use = state.running.size();
        }
        mark_backend_waiting(*backend);
        backend->idle_expiration = expiration;
        state.idle.push_back(std::move(backend));
        available = state.available.get();
    }
    metrics_collector::metric_set(state.in_use_gauge, in_use);
    if (available != nullptr && !available->load(std::memory_order_relaxed)) {
        available->store(true, std::memory_order_relaxed);
    }
    if (described) {
        TYRN_LOG_DEBUG(instance_target, "Returning a {} back to the pool", *described);
        TYRN_LOG_DEBUG(instance_target, "Adding {} to the pool (expiration = {})", *described,
                       expiration.time_since_epoch().count());
        TYRN_LOG_DEBUG(log_target, "Adding {} to the pool", *described);
    }
    return nullptr;
}

void set_lane(const ServerShared& server, const LaneSettings& lane) {
    ServerSharedState& state = *server.state();
    state.lane_inactive_timeout.store(lane.inactive_timeout.count(), std::memory_order_relaxed);
    std::lock_guard idle(state.idle_lock);
    state.lane_open = lane.open;
    state.waiting = lane.waiting;
    state.lane_address = server.address();
    state.available = lane.available;
    state.version_known = lane.version_known;
}

void close_lane(ServerSharedState& state) {
    std::lock_guard idle(state.idle_lock);
    state.lane_open = false;
}

std::size_t remove_running_backend(ServerSharedState& state, std::uint64_t id) {
    std::lock_guard lock(state.running_lock);
    state.running.erase(id);
    return state.running.size();
}

void register_connection_attempt(ServerSharedState& state, std::uint64_t id, AbortSender abort) {
    std::lock_guard lock(state.connecting_lock);
    state.connecting.insert_or_assign(id, std::move(abort));
}

bool remove_connection_attempt(ServerSharedState& state, std::uint64_t id) {
    std::optional<AbortSender> removed;
    {
        std::lock_guard lock(state.connecting_lock);
        auto found = state.connecting.find(id);
        if (found == state.connecting.end()) {
            return true;
        }
        removed.emplace(std::move(found->second));
        state.connecting.erase(found);
    }
    return false;
}

std::uint64_t server_counts(const ServerSharedState& shared) {
    auto& state = const_cast<ServerSharedState&>(shared);
    std::uint64_t total = 0;
    {
        std::lock_guard lock(state.connecting_lock);
        total += state.connecting.size();
    }
    {
        // Requesters move backends between the two under C.
        std::lock_guard idle(state.idle_lock);
        total += state.idle.size();
        std::lock_guard running(state.running_lock);
        total += state.running.size();
    }
    return total + state.checking.load(std::memory_order_relaxed) + state.arriving.load(std::memory_order_relaxed);
}

std::uint64_t server_busy_count(const ServerSharedState& shared) {
    auto& state = const_cast<ServerSharedState&>(shared);
    std::uint64_t total = 0;
    {
        std::lock_guard connecting(state.connecting_lock);
        total += state.connecting.size();
        std::lock_guard running(state.running_lock);
        total += state.running.size();
    }
    return total + state.checking.load(std::memory_order_relaxed) + state.arriving.load(std::memory_order_relaxed);
}

void drop_server_backends(ServerSharedState& state) {
    {
        std::lock_guard lock(state.idle_lock);
        while (!state.idle.empty()) {
            TYRN_LOG_DEBUG(log_target, "Dropping {}", fmt_backend_id(state.idle.front()->id));
            state.idle.pop_front();
        }
    }
    {
        std::lock_guard lock(state.connecting_lock);
        for (auto& [id, abort] : state.connecting) {
            TYRN_LOG_DEBUG(log_target, "Aborting connection attempt ({})", fmt_backend_id(id));
            (void)abort.send(std::monostate{});
        }
        state.connecting.clear();
    }
    {
        std::lock_guard lock(state.running_lock);
        for (auto& [id, session] : state.running) {
            TYRN_LOG_INFO(log_target, "Aborting running backend ({})", fmt_backend_id(id));
            session.abort();
        }
        state.running.clear();
    }
}

void shutdown_server_shared(ServerSharedState& state) {
    std::deque<BackendBox> dropped;
    {
        std::lock_guard lock(state.idle_lock);
        dropped.swap(state.idle);
    }
    dropped.clear();
    std::lock_guard lock(state.connecting_lock);
    for (auto& [id, abort] : state.connecting) {
        (void)abort.send(std::monostate{});
    }
    state.connecting.clear();
}

std::string server_name_of(const Address& address) {
    std::string name = address.to_string();
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

}  // namespace servers_pool::server
