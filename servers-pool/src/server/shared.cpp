// A server address's shared state: idle queue, running backends, attempts.
#include "servers_pool/server/shared.hpp"

#include <algorithm>
#include <vector>

#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "runtime/hand_over.hpp"
#include "runtime/time.hpp"
#include "servers_pool/randomness/spread.hpp"
#include "servers_pool/server/heart_beat.hpp"
#include "stats/types.hpp"

namespace servers_pool::server {

namespace {
constexpr const char* log_target = "servers_pool::server::shared";
}

SharedState new_server_state(std::uint64_t initial, runtime::Duration heart_beat_interval) {
    auto state = std::make_shared<ServerSharedState>();
    // Only the space reserved up front is capped: an initial size of 5000 reserves 1024 entries,
    // and the containers can still grow past that.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(initial, 1024));
    state->running.reserve(room);
    state->connecting.reserve(room);
    state->heart_beat_interval = heart_beat_interval;
    runtime::spawn(heart_beat_query(state, heart_beat_interval));  // detached
    return state;
}

// The server held so far is shut down before the other one is taken over. The self-check matters,
// because release would otherwise tear down the very state being moved.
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

// Does nothing without a state, so a moved-from or already released object can be destroyed. Other
// holders may keep the state alive after the reset, which is why it is emptied and marked as
// stopped instead of just being let go.
void ServerShared::release() noexcept {
    if (!state_) {
        return;
    }
    // Waiters of a server that goes away see their request dropped.
    (void)close_lane(*state_);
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

// From here until release, the mark adds one to the sums of held_locked and server_busy_count.
ArrivalMark::ArrivalMark(SharedState state) : state_(std::move(state)) {
    state_->arriving.fetch_add(1, std::memory_order_relaxed);
}

// Gives back its own mark first, then takes over the other's. The source is left without a state,
// so the count for the moved mark goes down once.
ArrivalMark& ArrivalMark::operator=(ArrivalMark&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

// The reset makes a second call a no-op; without it the counter would be lowered twice for one
// mark.
void ArrivalMark::release() noexcept {
    if (state_) {
        state_->arriving.fetch_sub(1, std::memory_order_relaxed);
        state_.reset();
    }
}

namespace {

// Under C: the backend of `address` idle longest, moved into `running`; the
// one idle longest among those whose socket is on `near` when there is one,
// since handing it out there moves no socket between loops. Taking from the
// middle keeps the queue in order of last use, which the heart beat relies
// on. Backends opened for an address the server has left (a heart-beat check
// put one back after a switch-over) go from the front to `stale`, to be
// closed outside the locks.
BackendBox take_front_locked(ServerSharedState& state, const Address& address, runtime::AbortHandle& abort_handle,
                             std::size_t& in_use, std::vector<BackendBox>& stale, Loop near = nullptr) {
    // Only the stale run at the front is removed. With the addresses old, new, old and a server
    // now at new, the first entry goes, the second is the candidate and the third stays for a
    // later call.
    while (!state.idle.empty() && !(state.idle.front()->address == address)) {
        stale.push_back(std::move(state.idle.front()));
        state.idle.pop_front();
    }
    if (state.idle.empty()) {
        return nullptr;
    }
    auto chosen = state.idle.begin();
    // The search is skipped when the front already sits on the wanted loop. It compares addresses
    // again because entries from an old address can still stand further back.
    if (near != nullptr && (*chosen)->loop != near) {
        auto same = std::find_if(state.idle.begin(), state.idle.end(), [&](const BackendBox& backend) {
            return backend->loop == near && backend->address == address;
        });
        if (same != state.idle.end()) {
            chosen = same;
        }
    }
    BackendBox candidate = std::move(*chosen);
    state.idle.erase(chosen);
    {
        // Here running_lock is taken while idle_lock is held. Keep this order wherever both are
        // needed, as the reverse could deadlock. Since both steps happen under idle_lock,
        // held_locked never sees the backend twice or not at all.
        std::lock_guard running(state.running_lock);
        // The abort handle is moved out only at this point, when a backend has been found. On the
        // empty return above, the caller's request still has its handle and can be queued.
        state.running.insert_or_assign(candidate->id, std::move(abort_handle));
        in_use = state.running.size();
    }
    mark_backend_active(*candidate);
    return candidate;
}

void log_stale(const std::vector<BackendBox>& stale) {
    for (std::size_t i = 0; i < stale.size(); ++i) {
        TYRN_LOG_DEBUG(log_target, "Dropping connection made before the server switch");
    }
}

// Under C: removes the waiters at the front that gave up (their requesters
// dropped the reply receiver); they go to `gone`, released outside the locks.
void drop_gone_waiters_locked(ServerSharedState& state, std::vector<pool::PendingRequest>& gone) {
    // Stops at the first live waiter, so closed ones behind it stay until they reach the front.
    // For closed, live, closed, only the first goes; lane_waiting is what sweeps the whole queue.
    while (!state.lane_waiters.empty() && state.lane_waiters.front().reply.is_closed()) {
        gone.push_back(std::move(state.lane_waiters.front()));
        state.lane_waiters.pop_front();
    }
}

// Under C: the oldest waiter still waiting, out of the queue.
std::optional<pool::PendingRequest> next_waiter_locked(ServerSharedState& state,
                                                       std::vector<pool::PendingRequest>& gone) {
    drop_gone_waiters_locked(state, gone);
    if (state.lane_waiters.empty()) {
        return std::nullopt;
    }
    std::optional<pool::PendingRequest> waiter(std::move(state.lane_waiters.front()));
    state.lane_waiters.pop_front();
    return waiter;
}

// Under C: the backend runs now under `abort_handle`; the size of `running`.
std::size_t lend_locked(ServerSharedState& state, std::uint64_t id, runtime::AbortHandle& abort_handle) {
    std::lock_guard running(state.running_lock);
    // When a backend passes straight from one holder to the next, its id is already here: the new
    // handle replaces the old one and the size stays the same.
    state.running.insert_or_assign(id, std::move(abort_handle));
    return state.running.size();
}

// Under C: every backend the server holds. A backend moves between `idle`
// and `running` only under C, so it is counted once here.
std::uint64_t held_locked(ServerSharedState& state) {
    // The atomic connecting_count stands in for the size of connecting, so connecting_lock need
    // not be taken under idle_lock. One attempt, two idle, three running and one being checked
    // make 7.
    std::uint64_t total = state.connecting_count.load(std::memory_order_relaxed) + state.idle.size();
    {
        std::lock_guard running(state.running_lock);
        total += state.running.size();
    }
    return total + state.checking.load(std::memory_order_relaxed) + state.arriving.load(std::memory_order_relaxed);
}

// Under C: a request of the record waits; the number of records that ever had one.
std::uint64_t note_queue_locked(ServerSharedState& state) {
    if (!state.queues) {
        return 0;
    }
    // The flag is made on first use unless set_lane has supplied one. States that share a flag
    // count as one record.
    if (!state.ever_queued) {
        state.ever_queued = std::make_shared<std::atomic<bool>>(false);
    }
    // The exchange returns the former value, so only the first call for a flag raises the shared
    // counter, however many requests queue later.
    if (!state.ever_queued->exchange(true, std::memory_order_relaxed)) {
        state.queues->fetch_add(1, std::memory_order_relaxed);
    }
    return state.queues->load(std::memory_order_relaxed);
}

// Answers the waiter with the backend lent to it, as the pool actor answers
// a queued request; gives the backend back when the waiter left meanwhile.
BackendBox send_to_waiter(const SharedState& home, pool::PendingRequest& waiter, BackendBox backend,
                          std::size_t in_use) {
    // Called without locks held, after the caller has entered the backend in running under the
    // waiter's abort handle. The gauge can therefore be set before the reply goes out.
    mark_backend_active(*backend);
    metrics_collector::metric_set(home->in_use_gauge, in_use);
    pool::ObtainedBackend obtained{std::move(backend), pool::BackendRole::Master, waiter.read_only, home};
    auto sent = waiter.reply.send(pool::BackendReply(std::move(obtained)));
    if (sent) {
        // The backend idles until its new holder runs: that wake goes first.
        runtime::send_wakeups_now();
        return nullptr;
    }
    // A failed send hands the reply back, and the backend is recovered from it. It is still listed
    // in running, so the caller must lend it on or take it out of there.
    BackendBox back = std::move(sent.error()->backend);
    mark_backend_waiting(*back);
    return back;
}

// Hands the backend to the oldest live waiter of the open lane, or puts it
// into the idle queue (out of `running`, when `in_running`).
void place_backend(const SharedState& home, BackendBox backend, std::atomic<std::uint64_t>* leaving, bool in_running) {
    ServerSharedState& state = *home;
    // The loop is read afresh from the stream, because take_front_locked compares it with the loop
    // a requester asks for.
    backend->loop = loop_of(backend->stream.get_executor());
    for (;;) {
        // Declared outside the lock scope, so that requests that were given up are destroyed after
        // idle_lock is released.
        std::vector<pool::PendingRequest> gone;
        std::optional<pool::PendingRequest> waiter;
        std::size_t in_use = 0;
        {
            std::lock_guard idle(state.idle_lock);
            // A backend for another address is not offered to a waiter. It goes into the idle
            // queue, where take_front_locked sorts it out as stale once it reaches the front.
            if (state.lane_open && state.lane_address && backend->address == *state.lane_address) {
                waiter = next_waiter_locked(state, gone);
            }
            if (waiter) {
                in_use = lend_locked(state, backend->id, waiter->abort_handle);
            } else {
                if (in_running) {
                    std::lock_guard running(state.running_lock);
                    state.running.erase(backend->id);
                    in_use = state.running.size();
                }
                state.idle.push_back(std::move(backend));
            }
            // The caller's counter goes down in the same locked section that lists the backend in
            // idle or running, so a sum taken under idle_lock finds no gap between the two.
            // Clearing the pointer keeps a further round from subtracting again.
            if (leaving != nullptr) {
                leaving->fetch_sub(1, std::memory_order_relaxed);
                leaving = nullptr;
            }
        }
        if (!waiter) {
            if (in_running) {
                metrics_collector::metric_set(state.in_use_gauge, in_use);
            }
            return;
        }
        // If the waiter left between being chosen and being answered, the backend comes back and
        // the next round offers it to the next waiter or lets it idle.
        backend = send_to_waiter(home, *waiter, std::move(backend), in_use);
        if (!backend) {
            return;
        }
        // The lend above entered the backend in running, so a later round that lets it idle must
        // erase it there and update the gauge.
        in_running = true;
    }
}

// Serves the lane's live waiters from the idle queue, oldest first.
void serve_lane(const SharedState& home) {
    ServerSharedState& state = *home;
    for (;;) {
        std::vector<pool::PendingRequest> gone;
        std::vector<BackendBox> stale;
        std::optional<pool::PendingRequest> waiter;
        BackendBox taken;
        std::size_t in_use = 0;
        {
            std::lock_guard idle(state.idle_lock);
            if (state.lane_open && state.lane_address) {
                waiter = next_waiter_locked(state, gone);
            }
            if (waiter) {
                // The waiter is taken out of the queue before a backend is looked for. If there is
                // none, it returns to the front with its abort handle intact and keeps its turn.
                taken = take_front_locked(state, *state.lane_address, waiter->abort_handle, in_use, stale,
                                          waiter->near);
                if (!taken) {
                    state.lane_waiters.push_front(std::move(*waiter));
                }
            }
        }
        log_stale(stale);
        // Ends the loop when the lane is closed, no live waiter is left or no matching backend is
        // idle.
        if (!taken) {
            return;
        }
        // The waiter was gone by the time of the reply. The backend goes to the next waiter or to
        // the idle queue, and the loop carries on with the rest.
        if (BackendBox back = send_to_waiter(home, *waiter, std::move(taken), in_use)) {
            place_backend(home, std::move(back), nullptr, true);
        }
    }
}

}  // namespace

// The backend may never reach the idle queue: place_backend first offers it to a lane waiter. It
// must not be in running yet, as the false argument says.
void add_idle_backend(const SharedState& state, BackendBox backend, std::atomic<std::uint64_t>* leaving) {
    TYRN_LOG_DEBUG(log_target, "Adding {} to the pool", *backend);
    mark_backend_waiting(*backend);
    place_backend(state, std::move(backend), leaving, false);
}

BackendBox take_idle_backend(const ServerShared& server, runtime::AbortHandle& abort_handle, TakeFor taker, Loop near) {
    ServerSharedState& state = *server.state();
    std::size_t in_use = 0;
    BackendBox taken;
    std::vector<BackendBox> stale;
    {
        std::lock_guard idle(state.idle_lock);
        taken = take_front_locked(state, server.address(), abort_handle, in_use, stale, near);
        // The waiting count changes under the same lock as the attempt. A new request that finds
        // nothing is added, and a waiter that gets a backend is taken off; the other outcomes
        // leave the count alone.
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

// While this count is above zero, take_through_lane, put_back_through_lane and uncounted calls of
// join_lane decline, so newcomers cannot overtake the requests it stands for.
void add_waiting(ServerSharedState& state) {
    std::lock_guard idle(state.idle_lock);
    ++state.waiting;
}

void remove_waiting(ServerSharedState& state) {
    std::lock_guard idle(state.idle_lock);
    // set_lane may have reset the count to zero since the request was added, so it must not be
    // lowered further.
    if (state.waiting > 0) {
        --state.waiting;
    }
}

// Tries to take an idle backend without queueing anything. Null means that the lane is closed,
// that earlier requests have precedence or that nothing suitable is idle; the caller still holds
// its request.
BackendBox take_through_lane(ServerSharedState& state, runtime::AbortHandle& abort_handle, Loop near) {
    std::size_t in_use = 0;
    BackendBox taken;
    std::vector<BackendBox> stale;
    std::vector<pool::PendingRequest> gone;
    {
        std::lock_guard idle(state.idle_lock);
        if (!state.lane_open || state.waiting != 0 || !state.lane_address) {
            return nullptr;
        }
        drop_gone_waiters_locked(state, gone);
        if (!state.lane_waiters.empty()) {
            return nullptr;  // they come first
        }
        taken = take_front_locked(state, *state.lane_address, abort_handle, in_use, stale, near);
    }
    log_stale(stale);
    if (!taken) {
        return nullptr;
    }
    metrics_collector::metric_set(state.in_use_gauge, in_use);
    return taken;
}

// Has three outcomes: a backend together with the request, the request alone when the lane does
// not take it, or neither when it has joined the queue. A counted request is one already included
// in waiting, so that count does not bar its way.
LaneJoin join_lane(const SharedState& home, pool::PendingRequest request, bool counted) {
    ServerSharedState& state = *home;
    std::vector<pool::PendingRequest> gone;
    std::vector<BackendBox> stale;
    BackendBox taken;
    std::size_t in_use = 0;
    std::uint64_t queues = 0;
    {
        std::lock_guard idle(state.idle_lock);
        if (!state.lane_open || !state.lane_address || (!counted && state.waiting != 0)) {
            return LaneJoin{nullptr, std::move(request)};
        }
        // The request leaves the count here because it is about to get a backend or a place in
        // lane_waiters. Keeping it in both would block the lane for others.
        if (counted && state.waiting > 0) {
            --state.waiting;
        }
        drop_gone_waiters_locked(state, gone);
        // A backend is taken directly only when no live waiter is ahead. On success the request's
        // abort handle has moved into running, so the request returned with the backend no longer
        // holds it.
        if (state.lane_waiters.empty()) {
            taken = take_front_locked(state, *state.lane_address, request.abort_handle, in_use, stale, request.near);
        }
        // Only an uncounted request is sent back while there is room. With a maximum of 10 and 5
        // backends held it is returned; with 10 held it queues. A counted one queues in either
        // case.
        if (!taken && !counted && held_locked(state) < state.lane_max.load(std::memory_order_relaxed)) {
            return LaneJoin{nullptr, std::move(request)};  // the actor opens a backend for it
        }
        if (!taken) {
            state.lane_waiters.push_back(std::move(request));
            queues = note_queue_locked(state);
        }
    }
    log_stale(stale);
    if (taken) {
        metrics_collector::metric_set(state.in_use_gauge, in_use);
        return LaneJoin{std::move(taken), std::move(request)};
    }
    if (state.queues) {
        metrics_collector::metric_set(state.queue_gauge, queues);
    }
    return LaneJoin{};
}

// Rebuilds the queue without the closed waiters wherever they stand, keeping the order of the
// rest. The list of removed ones is declared before the lock, so it is destroyed after the unlock.
std::uint64_t lane_waiting(ServerSharedState& state) {
    std::vector<pool::PendingRequest> gone;
    std::lock_guard idle(state.idle_lock);
    std::deque<pool::PendingRequest> live;
    for (auto& waiter : state.lane_waiters) {
        if (waiter.reply.is_closed()) {
            gone.push_back(std::move(waiter));
        } else {
            live.push_back(std::move(waiter));
        }
    }
    state.lane_waiters.swap(live);
    return state.lane_waiters.size();
}

// Skips closed waiters in the count but leaves them queued, unlike lane_waiting. The idle figure
// is the plain queue length, including backends for a former address.
LaneCounts lane_counts(ServerSharedState& state) {
    std::lock_guard idle(state.idle_lock);
    LaneCounts counts{state.idle.size(), 0};
    for (const auto& waiter : state.lane_waiters) {
        counts.waiters += waiter.reply.is_closed() ? 0 : 1;
    }
    return counts;
}

std::uint64_t note_queue(ServerSharedState& state) {
    std::lock_guard idle(state.idle_lock);
    return note_queue_locked(state);
}

namespace {

constexpr const char* instance_target = "servers_pool::server::instance";
constexpr double idle_spread = 0.2;

}  // namespace

// Null means the backend was handed to a waiter or put into the idle queue. A backend that is
// returned still belongs to the caller, who has to put it back some other way.
BackendBox put_back_through_lane(const SharedState& home, BackendBox backend) {
    ServerSharedState& state = *home;
    const Instant now = Clock::now();
    if (backend_expired(*backend, now)) {
        return backend;
    }
    const runtime::Duration timeout(state.lane_inactive_timeout.load(std::memory_order_relaxed));
    const Instant expiration = runtime::saturating_add(now, randomness::spread(timeout, idle_spread));
    backend->loop = loop_of(backend->stream.get_executor());
    // The lines the pool actor logs for this path, formatted while the
    // backend is still ours.
    std::optional<std::string> described;
    if (logging::enabled(logging::Level::Debug, instance_target) ||
        logging::enabled(logging::Level::Debug, log_target)) {
        described = fmt_backend(*backend);
    }
    for (bool logged = false;; logged = true) {
        std::vector<pool::PendingRequest> gone;
        std::optional<pool::PendingRequest> waiter;
        std::size_t in_use = 0;
        std::atomic<bool>* available = nullptr;
        {
            std::lock_guard idle(state.idle_lock);
            // Checked anew in each round, since the lock is released while a waiter is answered
            // and the lane may close meanwhile. A backend returned here has not been taken out of
            // running.
            if (!state.lane_open || state.waiting != 0 || !state.lane_address ||
                !(backend->address == *state.lane_address)) {
                return backend;
            }
            if (backend->server_version && !state.version_known->load(std::memory_order_relaxed)) {
                return backend;  // the actor announces it
            }
            waiter = next_waiter_locked(state, gone);
            if (waiter) {
                // The backend goes to the next holder without leaving running; only the abort
                // handle changes.
                in_use = lend_locked(state, backend->id, waiter->abort_handle);
            } else {
                {
                    std::lock_guard running(state.running_lock);
                    // Erasing from running and joining idle happen under one hold of idle_lock, so
                    // held_locked counts the backend once throughout.
                    state.running.erase(backend->id);
                    in_use = state.running.size();
                }
                mark_backend_waiting(*backend);
                backend->idle_expiration = expiration;
                state.idle.push_back(std::move(backend));
            }
            available = state.available.get();
        }
        // Reading first avoids writing to the shared flag each time a backend returns while it is
        // already true.
        if (available != nullptr && !available->load(std::memory_order_relaxed)) {
            available->store(true, std::memory_order_relaxed);
        }
        if (described && !logged) {
            TYRN_LOG_DEBUG(instance_target, "Returning a {} back to the pool", *described);
            TYRN_LOG_DEBUG(instance_target, "Adding {} to the pool (expiration = {})", *described,
                           expiration.time_since_epoch().count());
            TYRN_LOG_DEBUG(log_target, "Adding {} to the pool", *described);
        }
        if (!waiter) {
            metrics_collector::metric_set(state.in_use_gauge, in_use);
            return nullptr;
        }
        // Handed on without idling: its last use ends now, and its idle
        // expiration starts again as if it had joined the idle queue and
        // been taken at once. Otherwise a backend that goes from client to
        // client this way would expire under load, one `inactive_timeout`
        // after it last sat idle, and be closed with every other such one.
        backend->last_use = Clock::now();
        backend->idle_expiration = expiration;
        {
            // The waiter's next exchange runs here, on the worker that holds
            // the backend now, instead of after its own worker woke up.
            runtime::WakeHere here;
            backend = send_to_waiter(home, *waiter, std::move(backend), in_use);
        }
        // Otherwise the waiter had gone, and the next round looks for another one with the backend
        // still in running.
        if (!backend) {
            return nullptr;
        }
    }
}

// Moves the pending requests to whichever side serves them from now on: into lane_waiters when the
// lane opens, into the actor's queue when it closes. Both happen under idle_lock, so no request is
// in two places or lost.
void set_lane(const ServerShared& server, const LaneSettings& lane, std::deque<pool::PendingRequest>& queue) {
    ServerSharedState& state = *server.state();
    state.lane_inactive_timeout.store(lane.inactive_timeout.count(), std::memory_order_relaxed);
    state.lane_max.store(lane.max, std::memory_order_relaxed);
    {
        std::lock_guard idle(state.idle_lock);
        state.lane_open = lane.open;
        state.lane_address = server.address();
        state.available = lane.available;
        state.version_known = lane.version_known;
        state.queues = lane.queues;
        state.queue_gauge = lane.queue_gauge;
        // Without a flag from the caller the present one stays, so a record already counted in
        // queues is not counted again.
        if (lane.ever_queued) {
            state.ever_queued = lane.ever_queued;
        }
        if (lane.open) {
            // The actor's requests are older than the lane's waiters.
            for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
                // Going backwards while pushing to the front keeps the order: queue A, B and
                // waiters C become A, B, C.
                state.lane_waiters.push_front(std::move(*it));
            }
            queue.clear();
            // The actor's requests are now lane waiters themselves. A count left above zero would
            // keep the lane paths declining.
            state.waiting = 0;
        } else {
            for (auto& waiter : state.lane_waiters) {
                // Lane waiters go behind the requests already in the queue. Two queued and one
                // from the lane make a waiting count of 3.
                queue.push_back(std::move(waiter));
            }
            state.lane_waiters.clear();
            state.waiting = queue.size();
        }
    }
    // Backends may have been idle before these requests joined the lane. The call comes after the
    // unlock because serve_lane takes idle_lock itself.
    if (lane.open) {
        serve_lane(server.state());
    }
}

// The caller becomes the owner of the waiters, and dropping the result drops their requests. They
// are added to waiting, so 1 already counted and 2 from the lane give 3.
std::deque<pool::PendingRequest> close_lane(ServerSharedState& state) {
    std::deque<pool::PendingRequest> waiters;
    std::lock_guard idle(state.idle_lock);
    state.lane_open = false;
    waiters.swap(state.lane_waiters);
    state.waiting += waiters.size();
    return waiters;
}

// An unknown id changes nothing. The new size is returned but no gauge is set here.
std::size_t remove_running_backend(ServerSharedState& state, std::uint64_t id) {
    std::lock_guard lock(state.running_lock);
    state.running.erase(id);
    return state.running.size();
}

void register_connection_attempt(ServerSharedState& state, std::uint64_t id, AbortSender abort) {
    std::lock_guard lock(state.connecting_lock);
    state.connecting.insert_or_assign(id, std::move(abort));
    // Kept in step with the map under connecting_lock, so that held_locked can read the number
    // without that lock.
    state.connecting_count.store(state.connecting.size(), std::memory_order_relaxed);
}

// Returns true when the attempt was no longer listed, as after drop_server_backends or
// shutdown_server_shared has aborted it, and false when this call removed it. The sender is
// destroyed after the unlock.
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
        state.connecting_count.store(state.connecting.size(), std::memory_order_relaxed);
    }
    return false;
}

std::uint64_t server_counts(const ServerSharedState& shared) {
    auto& state = const_cast<ServerSharedState&>(shared);
    std::lock_guard idle(state.idle_lock);
    return held_locked(state);
}

// Leaves out idle backends, unlike server_counts: with one connecting, two idle, three running and
// one being checked this gives 5, the other 7.
std::uint64_t server_busy_count(const ServerSharedState& shared) {
    auto& state = const_cast<ServerSharedState&>(shared);
    std::uint64_t total = 0;
    {
        std::lock_guard connecting(state.connecting_lock);
        total += state.connecting.size();
        // Taken while connecting_lock is still held, so both sizes are valid at the same moment.
        std::lock_guard running(state.running_lock);
        total += state.running.size();
    }
    return total + state.checking.load(std::memory_order_relaxed) + state.arriving.load(std::memory_order_relaxed);
}

// Takes the three locks one after another, never two at once. Idle backends are dropped, while
// attempts and running sessions are told to abort through their handles.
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
        // With the entries gone, a later remove_connection_attempt for one of these ids returns
        // true.
        state.connecting.clear();
        state.connecting_count.store(0, std::memory_order_relaxed);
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

// Drops idle backends and aborts connection attempts but leaves running ones alone, unlike
// drop_server_backends.
void shutdown_server_shared(ServerSharedState& state) {
    std::deque<BackendBox> dropped;
    {
        std::lock_guard lock(state.idle_lock);
        // Swapped out so that the backends are destroyed after idle_lock is released.
        dropped.swap(state.idle);
    }
    dropped.clear();
    std::lock_guard lock(state.connecting_lock);
    for (auto& [id, abort] : state.connecting) {
        (void)abort.send(std::monostate{});
    }
    state.connecting.clear();
    state.connecting_count.store(0, std::memory_order_relaxed);
}

std::string server_name_of(const Address& address) {
    std::string name = address.to_string();
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

}  // namespace servers_pool::server
