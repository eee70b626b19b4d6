#pragma once
// A server address's record (`ServerShared`) and its shared state: the idle
// queue, the backends in use (with the abort handle of the session holding
// each), the connection attempts in flight, the count out for a heart-beat
// check and the stop flag.
//
// The pool actor, the server's heart beat and its connection attempts share
// the state. Three short-held locks guard it: A (running), B (connecting),
// C (idle). C or B may be held while A is taken, never the other way round,
// and B and C are never held together.
//
// Where a backend of a server lives:
//   connecting - its attempt is registered; no backend exists yet
//   idle       - waiting in the queue for a request (oldest first out)
//   running    - lent to a relay, or on its way back through the put-back channel
//   checking   - out of the queue for a heart-beat check
//   resetting  - in a reset task, on its way back to the queue
// Backends in a drop task, or in the put-back channel, are in none.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "metrics_collector/metric_id.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "servers_pool/server/address.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server {

using AbortSender = runtime::oneshot::Sender<std::monostate>;
using AbortReceiver = runtime::oneshot::Receiver<std::monostate>;

struct ServerSharedState {
    std::mutex running_lock;  // A
    std::unordered_map<std::uint64_t, runtime::AbortHandle> running;
    std::mutex connecting_lock;  // B
    std::unordered_map<std::uint64_t, AbortSender> connecting;
    std::mutex idle_lock;  // C
    std::deque<BackendBox> idle;
    std::atomic<std::uint64_t> checking{0};
    // Counted so that a server never opens more than `max` backends while
    // some of them are being reset.
    std::atomic<std::uint64_t> resetting{0};
    std::atomic<bool> stopped{false};
    runtime::Duration heart_beat_interval{};
};

using SharedState = std::shared_ptr<ServerSharedState>;

// A new, empty state and its heart-beat task (detached, ends once `stopped`).
SharedState new_server_state(std::uint64_t initial, runtime::Duration heart_beat_interval);

// One server address of a server record. Move-only; releasing it empties the
// server (drop_server_backends) and stops its heart beat.
class ServerShared {
public:
    ServerShared(Address address, SharedState state, metrics_collector::MetricId in_use_gauge)
        : address_(std::move(address)), state_(std::move(state)), in_use_gauge_(in_use_gauge) {}
    ServerShared(ServerShared&&) noexcept = default;
    ServerShared& operator=(ServerShared&& other) noexcept;
    ServerShared(const ServerShared&) = delete;
    ServerShared& operator=(const ServerShared&) = delete;
    ~ServerShared();

    const Address& address() const noexcept { return address_; }
    const SharedState& state() const noexcept { return state_; }
    metrics_collector::MetricId in_use_gauge() const noexcept { return in_use_gauge_; }

    // Set and cleared by the pool actor from up/down reports; read only by it.
    bool down = false;

    // The switch-over moves the server to a new address; state and gauge stay.
    void replace_owned_record(Address address) { address_ = std::move(address); }

private:
    void release() noexcept;

    Address address_;
    SharedState state_;
    metrics_collector::MetricId in_use_gauge_;
};

// Registers "{server_name}.in_use" at 0 and makes the state.
ServerShared new_server_shared(Address address, std::uint64_t initial, runtime::Duration heart_beat_interval,
                               const std::string& server_name);

// Logs "Adding {} to the pool", marks it Waiting, pushes it at the back.
void add_idle_backend(ServerSharedState& state, BackendBox backend);

// The backend idle longest, now running under `abort_handle` (given back
// untouched, and null, when the queue is empty). Sets the in-use gauge.
BackendBox take_idle_backend(const ServerShared& server, runtime::AbortHandle& abort_handle);

// The size of `running` after removing the id (the caller sets the gauge).
std::size_t remove_running_backend(ServerSharedState& state, std::uint64_t id);

void register_connection_attempt(ServerSharedState& state, std::uint64_t id, AbortSender abort);
// True when the entry was already gone (the attempt was aborted).
bool remove_connection_attempt(ServerSharedState& state, std::uint64_t id);

// connecting + idle + running + checking + resetting.
std::uint64_t server_counts(const ServerSharedState& state);
// connecting + running + checking + resetting.
std::uint64_t server_busy_count(const ServerSharedState& state);

// Empties the server: idle backends dropped, attempts and running sessions aborted.
void drop_server_backends(ServerSharedState& state);
// At pool shutdown: idle backends dropped and attempts aborted quietly;
// backends in use are left to their relays.
void shutdown_server_shared(ServerSharedState& state);

inline std::uint64_t server_counts(const ServerShared& server) { return server_counts(*server.state()); }
inline std::uint64_t server_busy_count(const ServerShared& server) { return server_busy_count(*server.state()); }
inline void drop_server_backends(const ServerShared& server) { drop_server_backends(*server.state()); }

// The server name of an address: its display text with "." replaced by "_".
std::string server_name_of(const Address& address);

}  // namespace servers_pool::server
