#pragma once
// A server address's record (`ServerShared`) and its shared state: the idle
// queue, the backends in use (with the abort handle of the session holding
// each), the connection attempts in flight, the count out for a heart-beat
// check and the stop flag.
//
// The pool actor, the server's heart beat, its connection attempts and the
// requesters share the state. Three short-held locks guard it: A (running),
// B (connecting), C (idle). C or B may be held while A is taken, never the
// other way round, and B and C are never held together.
//
// Where a backend of a server lives:
//   connecting - its attempt is registered; no backend exists yet
//   idle       - waiting in the queue for a request (oldest first out, but
//                one on the requester's loop before the others)
//   running    - lent to a relay, or on its way back through the put-back channel
//   checking   - out of the queue for a heart-beat check
//   arriving   - just opened or in a reset task, until the pool actor has
//                placed it (it travels with an ArrivalMark)
// Backends in a drop task are in none.
//
// The lane: while the pool actor keeps it open (the server is the primary of
// a record without replicas, in service and not reported down), requesters
// take idle backends themselves, and a requester that finds none while the
// server holds `max` backends waits in the lane's own queue (oldest first).
// A clean put-back hands its backend straight to the oldest waiter still
// waiting, or puts it into the idle queue; so does the pool actor with every
// backend it places (new, reset, checked by the heart beat). Requesters that
// could get a new backend opened (the server holds fewer than `max`) go to
// the actor, which opens it and queues them in the lane. The lane's fields
// are guarded by C, so a backend never goes idle beside a live waiter; the
// actor counts a request waiting under C in the same section that found the
// idle queue empty (`waiting`), which sends put-backs to the actor until the
// request has joined a queue. Closing the lane hands its waiters, in order,
// to the actor's queue.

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
#include "runtime/detail/spin_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "servers_pool/pool/backend_reply.hpp"
#include "servers_pool/server/address.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server {

using AbortSender = runtime::oneshot::Sender<std::monostate>;
using AbortReceiver = runtime::oneshot::Receiver<std::monostate>;

// A and C are taken by relays of every worker for a few instructions at a
// time: spinning locks, which spare a worker that finds one held the sleep
// and wake-up in the kernel.
struct ServerSharedState {
    runtime::detail::SpinMutex running_lock;  // A
    std::unordered_map<std::uint64_t, runtime::AbortHandle> running;
    std::mutex connecting_lock;  // B
    std::unordered_map<std::uint64_t, AbortSender> connecting;
    // connecting.size(), written under B, for counts taken under C.
    std::atomic<std::uint64_t> connecting_count{0};
    runtime::detail::SpinMutex idle_lock;  // C
    std::deque<BackendBox> idle;
    std::atomic<std::uint64_t> checking{0};
    // Counted so that a server never opens more than `max` backends while
    // some of them are on their way to the idle queue.
    std::atomic<std::uint64_t> arriving{0};
    std::atomic<bool> stopped{false};
    runtime::Duration heart_beat_interval{};
    metrics_collector::MetricId in_use_gauge{};  // the server's "{}.in_use"

    // The lane, under C; opened and closed by the pool actor only.
    bool lane_open = false;
    std::uint64_t waiting = 0;  // requests of the record on their way into a queue, or queued at the actor
    std::deque<pool::PendingRequest> lane_waiters;       // oldest first; some may have given up
    std::shared_ptr<std::atomic<bool>> ever_queued;      // the record's: counted in `queues`
    std::shared_ptr<std::atomic<std::uint64_t>> queues;  // records that ever had a request waiting
    metrics_collector::MetricId queue_gauge{};           // "tyrn.queue"
    std::atomic<std::uint64_t> lane_max{0};              // the record's `max`
    std::optional<Address> lane_address;
    std::shared_ptr<std::atomic<bool>> available;      // the pool's availability flag
    std::shared_ptr<std::atomic<bool>> version_known;  // the pool has published a server version
    // The record's `inactive_timeout`, for put-backs through the lane.
    std::atomic<runtime::Duration::rep> lane_inactive_timeout{0};
};


// A new, empty state and its heart-beat task (detached, ends once `stopped`).
SharedState new_server_state(std::uint64_t initial, runtime::Duration heart_beat_interval);

// One server address of a server record. Move-only; releasing it empties the
// server (drop_server_backends) and stops its heart beat.
class ServerShared {
public:
    ServerShared(Address address, SharedState state, metrics_collector::MetricId in_use_gauge)
        : address_(std::move(address)), state_(std::move(state)), in_use_gauge_(in_use_gauge) {
        state_->in_use_gauge = in_use_gauge;
    }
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

// Counts a backend in its server's `arriving` from when it leaves a place the
// server counts (its connection attempt, a reset task) until the pool actor
// has placed it; the count drops when the mark is released. Move-only.
class ArrivalMark {
public:
    ArrivalMark() = default;
    explicit ArrivalMark(SharedState state);
    ArrivalMark(ArrivalMark&& other) noexcept = default;
    ArrivalMark& operator=(ArrivalMark&& other) noexcept;
    ArrivalMark(const ArrivalMark&) = delete;
    ArrivalMark& operator=(const ArrivalMark&) = delete;
    ~ArrivalMark() { release(); }

private:
    void release() noexcept;

    SharedState state_;
};

// Logs "Adding {} to the pool", marks it Waiting, and hands it to the oldest
// live waiter of the open lane, or pushes it at the back of the idle queue.
// `leaving`, when given, is decremented under the same lock (the backend
// leaves that count as it joins the queue or `running`, so that counting
// never misses it).
void add_idle_backend(const SharedState& state, BackendBox backend, std::atomic<std::uint64_t>* leaving = nullptr);

// Who takes an idle backend, and what a miss means.
enum class TakeFor : std::uint8_t {
    Taker,       // the heart beat or a test: a miss changes nothing
    NewRequest,  // the pool actor for a request: a miss counts it waiting (it is queued next)
    Waiter,      // the pool actor for a queued request: a success ends its wait
};

// The backend idle longest, now running under `abort_handle` (given back
// untouched, and null, when the queue is empty). Sets the in-use gauge.
// `near`, the requester's loop: the backend idle longest among those whose
// socket is on it goes first, when there is one.
BackendBox take_idle_backend(const ServerShared& server, runtime::AbortHandle& abort_handle,
                             TakeFor taker = TakeFor::Taker, Loop near = nullptr);

// A request counted waiting without a take (its primary was down), and one
// that stopped waiting without a backend (its requester is gone).
void add_waiting(ServerSharedState& state);
void remove_waiting(ServerSharedState& state);

// The requester's own take through the lane: as take_idle_backend, but only
// while the lane is open and no request waits; null otherwise.
BackendBox take_through_lane(ServerSharedState& state, runtime::AbortHandle& abort_handle, Loop near = nullptr);

// A request joining the lane's queue. `backend`: an idle backend was there
// after all, taken under the request's abort handle (`request` holds the
// rest, to be answered by the caller). `request` alone: it goes to the
// actor's queue instead (the lane is closed, or for a requester, a request
// waits at the actor or the server could open a backend). Neither: queued.
struct LaneJoin {
    BackendBox backend;
    std::optional<pool::PendingRequest> request;
};
// `counted`: the pool actor's request, counted waiting by its miss; it joins
// while the lane is open whatever the server holds. A requester's request
// goes to the actor only when, with the idle queue found empty under C, the
// server holds fewer than `max` backends (counted in the same section, so a
// backend being put back is seen either idle or running).
LaneJoin join_lane(const SharedState& state, pool::PendingRequest request, bool counted);

// The live waiters of the lane (those that gave up are removed).
std::uint64_t lane_waiting(ServerSharedState& state);
// The idle backends and the live lane waiters, read in one section.
struct LaneCounts {
    std::size_t idle = 0;
    std::size_t waiters = 0;
};
LaneCounts lane_counts(ServerSharedState& state);
// A request of the record starts waiting at the actor: the number of records
// that ever had one, for "tyrn.queue".
std::uint64_t note_queue(ServerSharedState& state);

// A clean put-back (nothing to reset, nothing running, not to be closed)
// through the lane, with the pool actor's log lines and gauges: handed to
// the oldest live waiter (running now under its abort handle; a waiter that
// allows it resumes on the calling worker, runtime/hand_over.hpp), or out of
// `running` with a new idle expiration into the idle queue. Gives the
// backend back when it must go through the actor instead: the lane is
// closed, a request is on its way into a queue, the backend has expired, it
// belongs to an address the server has left, or the pool has yet to
// announce the server's version.
BackendBox put_back_through_lane(const SharedState& state, BackendBox backend);

// The size of `running` after removing the id (the caller sets the gauge).
std::size_t remove_running_backend(ServerSharedState& state, std::uint64_t id);

void register_connection_attempt(ServerSharedState& state, std::uint64_t id, AbortSender abort);
// True when the entry was already gone (the attempt was aborted).
bool remove_connection_attempt(ServerSharedState& state, std::uint64_t id);

// connecting + idle + running + checking + arriving; idle and running are
// read in one section, so a backend moving between them is counted once.
std::uint64_t server_counts(const ServerSharedState& state);
// connecting + running + checking + arriving.
std::uint64_t server_busy_count(const ServerSharedState& state);

// Opens or closes the lane (the pool actor's): `waiting` is the record's
// queue length, `address` the server's current one.
struct LaneSettings {
    bool open = false;
    std::uint64_t max = 0;  // the record's `max`
    runtime::Duration inactive_timeout{};
    std::shared_ptr<std::atomic<bool>> available;
    std::shared_ptr<std::atomic<bool>> version_known;
    std::shared_ptr<std::atomic<std::uint64_t>> queues;
    metrics_collector::MetricId queue_gauge{};
    // The record's mark of being counted in `queues`: a record counts once,
    // also after another server became its primary.
    std::shared_ptr<std::atomic<bool>> ever_queued;
};
// `queue` is the record's queue at the actor: opening the lane takes its
// requests ahead of the lane's waiters and serves them from the idle queue;
// closing it appends the lane's waiters to it. `waiting` becomes its length.
void set_lane(const ServerShared& server, const LaneSettings& lane, std::deque<pool::PendingRequest>& queue);
// Closes the lane and gives its waiters back, oldest first, counted waiting.
std::deque<pool::PendingRequest> close_lane(ServerSharedState& state);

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
