#pragma once
// When a worker that ran out of handlers polls its loop before it sleeps in
// the kernel, and for how long. Polling makes a wake-up cheap (a post to a
// polling worker needs no eventfd write, and neither side sleeps and wakes
// in the kernel) but burns the core while nothing comes. The policy makes
// the poll earn that cost:
//
//   IdlePoll policy;                      // one per worker
//   PollSlots slots(workers);             // one per runtime
//   auto length = policy.poll_length();   // zero: sleep at once
//   if (length > 0 && slots.try_take()) { poll for `length` ...; slots.give_back(); }
//   policy.ended(gap, polled, preempted); // once work came, or the worker slept and woke
//
// A worker polls only while most of its recent idle periods were short
// enough for a poll to end them; an idle period ended by a long sleep counts
// against it, so a worker that goes idle polls once or twice and then
// sleeps, using no CPU. At most a few workers poll at once (`PollSlots`):
// the others sleep. A poll that loses its core (the machine is
// oversubscribed) stops and counts as a miss, so that it stops polling.
// Step functions only: the caller measures the time and polls.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace runtime::detail {

class IdlePoll {
public:
    // The longest poll.
    static constexpr std::chrono::nanoseconds max_poll = std::chrono::microseconds(20);
    // A sleep that ended within this would have been ended by a poll too:
    // waking from the kernel adds some microseconds to the gap.
    static constexpr std::chrono::nanoseconds wake_allowance = std::chrono::microseconds(10);
    // A single poll that took this long lost its core to another thread.
    static constexpr std::chrono::nanoseconds preempted_after = std::chrono::microseconds(10);

    // How long to poll now; zero to sleep at once.
    std::chrono::nanoseconds poll_length() const noexcept {
        return score_ >= threshold ? max_poll : std::chrono::nanoseconds::zero();
    }

    // An idle period ended after `gap`, found by polling (`polled`) or after
    // a sleep; `preempted` when a poll lost its core.
    void ended(std::chrono::nanoseconds gap, bool polled, bool preempted) noexcept {
        const bool hit = !preempted && (polled ? gap <= max_poll : gap <= max_poll + wake_allowance);
        // A moving share of hits: each period weighs 1/8.
        const int target = hit ? int{full} : 0;
        score_ = static_cast<std::uint16_t>(int{score_} + (target - int{score_}) / 8);
    }

    // The share of recent periods a poll would have ended, in 1/256.
    unsigned score() const noexcept { return score_; }

private:
    static constexpr std::uint16_t full = 256;
    // Poll while more than half the recent periods were short.
    static constexpr std::uint16_t threshold = full / 2;

    std::uint16_t score_ = 0;
};

// The right to poll, held by a few workers at once. The others sleep in the
// kernel and are woken by the kernel: posts to them cost an eventfd write,
// but an idle core is not burnt by each of them.
class PollSlots {
public:
    explicit PollSlots(std::size_t limit) noexcept : limit_(limit) {}

    // A quarter of the workers, at least two.
    static std::size_t limit_for(std::size_t workers) noexcept { return std::max<std::size_t>(2, (workers + 3) / 4); }

    bool try_take() noexcept {
        std::size_t taken = taken_.load(std::memory_order_relaxed);
        while (taken < limit_) {
            if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    void give_back() noexcept { taken_.fetch_sub(1, std::memory_order_relaxed); }

    std::size_t limit() const noexcept { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> taken_{0};
};

}  // namespace runtime::detail
