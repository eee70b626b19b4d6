#pragma once
// Timers on the monotonic clock: sleeps, deadlines, intervals and timeouts.
//
//   co_await runtime::sleep(std::chrono::seconds(1));
//   auto r = co_await runtime::select(rx, runtime::Sleep(5s));
//   runtime::Interval tick(15s);  co_await tick.tick();    // first tick at once
//   auto v = co_await runtime::timeout(5s, read_reply());  // expected<T, Elapsed>
//
//   runtime::Deadline deadline;                            // one per session
//   auto r = co_await deadline.run_for(5s, read_reply());  // the same, on one re-armed timer
//
// A timeout runs its operation in the calling coroutine, no task and no
// coroutine of its own: when the deadline passes, the timer cancels what the
// operation waits on (asio per-operation cancellation, terminal), as an abort
// of the task would, and every later wait inside the operation fails too
// until the operation ends.

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "errors/error.hpp"
#include "runtime/detail/doorbell.hpp"
#include "runtime/select.hpp"

namespace runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// `from` plus `duration`, or the clock's last instant when the sum does not
// fit (a configured limit of centuries means "never", not an overflow).
constexpr Instant saturating_add(Instant from, Duration duration) noexcept {
    if (duration <= Duration::zero()) {
        return from + duration;
    }
    return duration >= Instant::max() - from ? Instant::max() : from + duration;
}

// A timeout's deadline passed first.
class Elapsed final : public errors::Error {
public:
    std::string message() const override { return "deadline has elapsed"; }
};

namespace detail {

// Rings a doorbell at a point in time, unless destroyed before.
class Alarm {
public:
    Alarm(const boost::asio::any_io_executor& executor, Instant at, std::shared_ptr<Doorbell> bell);
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `inner` until it ends or `deadline` passes, then cancels it and waits
// for its end. Rethrows what escaped `inner`, except the cancellation caused
// by the deadline.
boost::asio::awaitable<void> run_until(boost::asio::awaitable<void> inner, Instant deadline);

template <typename T>
boost::asio::awaitable<void> store_into(std::optional<T>& out, boost::asio::awaitable<T> operation) {
    out.emplace(co_await std::move(operation));
}

inline boost::asio::awaitable<void> mark_done(bool& done, boost::asio::awaitable<void> operation) {
    co_await std::move(operation);
    done = true;
}

}  // namespace detail

boost::asio::awaitable<void> sleep(Duration duration);
boost::asio::awaitable<void> sleep_until(Instant deadline);

// A deadline as a select source (giving std::monostate).
class Sleep {
public:
    explicit Sleep(Duration duration) : deadline_(saturating_add(Clock::now(), duration)) {}
    static Sleep until(Instant deadline) { return Sleep(deadline); }
    Sleep(Sleep&&) noexcept = default;
    Sleep& operator=(Sleep&&) noexcept = default;

    Instant deadline() const noexcept { return deadline_; }
    bool is_elapsed() const { return Clock::now() >= deadline_; }

    std::optional<std::monostate> poll_select(const SelectContext&);
    void watch_select(const SelectContext& ctx);
    void unwatch_select(const SelectContext& ctx);

private:
    explicit Sleep(Instant deadline) : deadline_(deadline) {}

    Instant deadline_;
    std::unique_ptr<detail::Alarm> alarm_;
};

// Ticks on a fixed schedule start + k * period, k = 0, 1, 2, ...: the first
// at once, and a late tick does not shift the schedule, so missed ticks come
// one after another without waiting. A select source giving the tick's
// scheduled Instant.
class Interval {
public:
    // `period` must be greater than zero (smaller is taken as 1 ns).
    explicit Interval(Duration period) : Interval(Clock::now(), period) {}
    Interval(Instant start, Duration period)
        : next_(start), period_(period > Duration::zero() ? period : Duration(1)) {}
    Interval(Interval&&) noexcept = default;
    Interval& operator=(Interval&&) noexcept = default;

    // Waits for the next tick and returns its scheduled time.
    boost::asio::awaitable<Instant> tick();

    Duration period() const noexcept { return period_; }
    Instant next_tick() const noexcept { return next_; }

    std::optional<Instant> poll_select(const SelectContext&);
    void watch_select(const SelectContext& ctx);
    void unwatch_select(const SelectContext& ctx);

private:
    Instant next_;
    Duration period_;
    std::unique_ptr<detail::Alarm> alarm_;
};

// A deadline for the operations of one task, on one timer that is re-armed
// for each: cheap enough for every wait of a session. Moving the deadline
// later costs nothing (the timer, when it rings early, sets itself for the
// rest); moving it earlier resets the timer. One operation at a time; use it
// from the task that owns it. Destroying it cancels its timer.
class Deadline {
public:
    Deadline();
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Runs `operation` until it ends or `deadline` passes; on timeout the
    // operation is cancelled at its next suspension point and waited for, and
    // Elapsed is returned. When the operation finished anyway, its value wins;
    // what it throws, other than the deadline's cancellation, passes on.
    template <typename T>
    boost::asio::awaitable<std::expected<T, Elapsed>> run_until(Instant deadline, boost::asio::awaitable<T> operation);
    template <typename T>
    boost::asio::awaitable<std::expected<T, Elapsed>> run_for(Duration limit, boost::asio::awaitable<T> operation) {
        return run_until(saturating_add(Clock::now(), limit), std::move(operation));
    }

    // Whether the timer still waits (it may, for a while after a run ended).
    bool timer_pending() const noexcept;

    struct Core;

private:
    // Aims the deadline at the coroutine that owns `state`; false when no
    // cancellation can reach that coroutine, or a run is already going on.
    bool arm(Instant deadline, const boost::asio::cancellation_state& state,
             const boost::asio::any_io_executor& executor);
    // Ends the run; true when the deadline passed and cancelled it.
    // `resumed` is false when the coroutine is being destroyed instead.
    bool disarm(bool resumed) noexcept;

    // Disarms when the coroutine leaves the run, however it leaves.
    class Run {
    public:
        explicit Run(Deadline& deadline) : deadline_(&deadline) {}
        ~Run() {
            if (deadline_ != nullptr) deadline_->disarm(false);
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        bool finish() noexcept { return std::exchange(deadline_, nullptr)->disarm(true); }

    private:
        Deadline* deadline_;
    };

    std::shared_ptr<Core> core_;
};

namespace detail {
bool is_operation_aborted(const std::exception_ptr& failure) noexcept;
}  // namespace detail

// Runs `operation` with a deadline, as Deadline::run_until does, on a timer
// made for this call.
template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout_at(Instant deadline, boost::asio::awaitable<T> operation) {
    Deadline bound;
    co_return co_await bound.run_until(deadline, std::move(operation));
}

template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Duration limit, boost::asio::awaitable<T> operation) {
    return timeout_at(saturating_add(Clock::now(), limit), std::move(operation));
}

}  // namespace runtime

#include "runtime/impl/deadline_run.hpp"
