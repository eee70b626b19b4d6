// A server address's shared state: idle queue, running backends, attempts.
#include "servers_pool/server/shared.hpp"

#include <algorithm>
#include <vector>

#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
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

void add_idle_backend(ServerSharedState& state, BackendBox backend) {
    TYRN_LOG_DEBUG(log_target, "Adding {} to the pool", *backend);
    mark_backend_waiting(*backend);
    std::lock_guard lock(state.idle_lock);
    state.idle.push_back(std::move(backend));
}

BackendBox take_idle_backend(const ServerShared& server, runtime::AbortHandle& abort_handle) {
    ServerSharedState& state = *server.state();
    std::size_t in_use = 0;
    BackendBox taken;
    // A backend opened for an address the server has left (a heart-beat
    // check put it back after a switch-over) is closed, never handed out;
    // outside the locks.
    std::vector<BackendBox> stale;
    {
        std::lock_guard idle(state.idle_lock);
        while (!state.idle.empty() && !taken) {
            BackendBox candidate = std::move(state.idle.front());
            state.idle.pop_front();
            if (!(candidate->address == server.address())) {
                stale.push_back(std::move(candidate));
                continue;
            }
            taken = std::move(candidate);
        }
        if (taken) {
            {
                std::lock_guard running(state.running_lock);
                state.running.insert_or_assign(taken->id, std::move(abort_handle));
                in_use = state.running.size();
            }
            mark_backend_active(*taken);
        }
    }
    for (std::size_t i = 0; i < stale.size(); ++i) {
        TYRN_LOG_DEBUG(log_target, "Dropping connection made before the server switch");
    }
    if (!taken) {
        return nullptr;
    }
    metrics_collector::metric_set(server.in_use_gauge(), in_use);
    return taken;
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
        std::lock_guard lock(state.idle_lock);
        total += state.idle.size();
    }
    {
        std::lock_guard lock(state.running_lock);
        total += state.running.size();
    }
    return total + state.checking.load(std::memory_order_relaxed) + state.resetting.load(std::memory_order_relaxed);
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
    return total + state.checking.load(std::memory_order_relaxed) + state.resetting.load(std::memory_order_relaxed);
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
