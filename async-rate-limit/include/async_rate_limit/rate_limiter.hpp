#pragma once
// A fixed-window rate limiter: at most `allowance` acquisitions pass in each
// period of `interval`. A refill task, started with the limiter, opens a new
// window at every tick of a fixed schedule and wakes everyone waiting. The
// task ends once the last handle and the last waiting acquisition are gone.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace async_rate_limit {

class RateLimiter {
public:
    // Starts the refill task on the current runtime. `interval` must be
    // greater than zero; an `allowance` of 0 lets nothing through.
    static RateLimiter create(runtime::Duration interval, std::uint64_t allowance);

    // Completes once a permit was granted; waits as long as it takes.
    // Abandoning the wait (aborting the task) is the only way out.
    boost::asio::awaitable<void> acquire() const;

    std::uint64_t allowance() const noexcept;

    // The refill task, for observing its end.
    runtime::AbortHandle refill_task() const;

    struct State;

private:
    explicit RateLimiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace async_rate_limit
