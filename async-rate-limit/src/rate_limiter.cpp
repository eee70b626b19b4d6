#include "async_rate_limit/rate_limiter.hpp"

#include <atomic>

#include <boost/lockfree/queue.hpp>

#include "async_rate_limit/detail/permit_count.hpp"
#include "runtime/notify.hpp"

namespace async_rate_limit {

namespace {

// One waiting acquisition's wake-up. Boxed so the lock-free queue can hold a
// plain pointer; the box keeps the notify alive even when its acquisition was
// abandoned, so a stale entry is woken without effect.
using WakeUp = std::shared_ptr<runtime::Notify>;

}  // namespace

struct RateLimiter::State {
    explicit State(std::uint64_t allowance) : allowance(allowance), waiting(0) {}

    ~State() {
        refill.abort();
        WakeUp* wake_up = nullptr;
        while (waiting.pop(wake_up)) {
            delete wake_up;
        }
    }

    // Opens a new window and wakes every queued acquisition, in queue order.
    void tick() {
        used.store(0, std::memory_order_release);
        WakeUp* wake_up = nullptr;
        while (waiting.pop(wake_up)) {
            (*wake_up)->notify_one();
            delete wake_up;
        }
    }

    const std::uint64_t allowance;
    std::atomic<std::uint64_t> used{0};
    boost::lockfree::queue<WakeUp*> waiting;
    runtime::AbortHandle refill;
};

namespace {

// Holds the state only weakly between ticks, so the limiter can go away.
boost::asio::awaitable<void> run_refill(std::weak_ptr<RateLimiter::State> weak, runtime::Duration interval) {
    runtime::Interval ticks(interval);
    for (;;) {
        co_await ticks.tick();
        auto state = weak.lock();
        if (!state) {
            co_return;
        }
        state->tick();
    }
}

}  // namespace

RateLimiter RateLimiter::create(runtime::Duration interval, std::uint64_t allowance) {
    auto state = std::make_shared<State>(allowance);
    auto handle = runtime::spawn(run_refill(state, interval));
    state->refill = handle.abort_handle();
    return RateLimiter(std::move(state));
}

boost::asio::awaitable<void> RateLimiter::acquire() const {
    auto state = state_;  // kept while waiting
    auto wake_up = std::make_shared<runtime::Notify>();
    for (;;) {
        if (detail::try_take_permit(state->used, state->allowance)) {
            co_return;
        }
        state->waiting.push(new WakeUp(wake_up));
        co_await wake_up->notified();
    }
}

std::uint64_t RateLimiter::allowance() const noexcept { return state_->allowance; }

runtime::AbortHandle RateLimiter::refill_task() const { return state_->refill; }

}  // namespace async_rate_limit
