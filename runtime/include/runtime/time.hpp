#pragma once
// Timers on the monotonic clock: sleeps, deadlines, intervals and timeouts.
//
//   co_await runtime::sleep(std::chrono::seconds(1));
//   auto r = co_await runtime::select(rx, runtime::Sleep(5s));
//   runtime::Interval tick(15s);  co_await tick.tick();    // first tick at once
//   auto v = co_await runtime::timeout(5s, read_reply());  // expected<T, Elapsed>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/detail/doorbell.hpp"
#include "runtime/select.hpp"

namespace runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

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
    explicit Sleep(Duration duration) : deadline_(Clock::now() + duration) {}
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

// Runs `operation` with a deadline; on timeout the operation is cancelled (at
// its next suspension point) and waited for, and Elapsed is returned. When the
// operation finished anyway, its value wins.
template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout_at(Instant deadline, boost::asio::awaitable<T> operation) {
    if constexpr (std::is_void_v<T>) {
        bool finished = false;
        co_await detail::run_until(detail::mark_done(finished, std::move(operation)), deadline);
        if (finished) co_return std::expected<void, Elapsed>();
        co_return std::unexpected(Elapsed());
    } else {
        std::optional<T> value;
        co_await detail::run_until(detail::store_into(value, std::move(operation)), deadline);
        if (value) co_return std::move(*value);
        co_return std::unexpected(Elapsed());
    }
}

template <typename T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Duration limit, boost::asio::awaitable<T> operation) {
    return timeout_at(Clock::now() + limit, std::move(operation));
}

}  // namespace runtime
