#pragma once
// The one thing a waiting task suspends on. A primitive rings the doorbells
// of its watchers whenever its state changes, and the waiter polls again.
// Values are only ever taken by that poll, on the waiter's own strand, so a
// wait that is cancelled has taken nothing.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace runtime::detail {

class Doorbell : public std::enable_shared_from_this<Doorbell> {
public:
    // Thread-safe: wakes the parked waiter, or makes its next wait return at once.
    void ring();

    // Forgets earlier rings; the waiter calls it before it polls.
    void reset();

    // Completes when the bell has rung since the last reset. Honours the
    // coroutine's cancellation (throws operation_aborted, like asio waits).
    boost::asio::awaitable<void> wait();

    // The same for a thread outside the runtime.
    void wait_blocking();

private:
    void cancel_wait();

    std::mutex mutex_;
    std::condition_variable rung_cv_;
    bool rung_ = false;
    // Set while a coroutine is parked: resumes it (true: as cancelled).
    std::move_only_function<void(bool cancelled)> parked_;
};

// The doorbells watching one primitive; guarded by the primitive's own lock.
class WakerList {
public:
    void add(std::shared_ptr<Doorbell> bell) { bells_.push_back(std::move(bell)); }
    void remove(const Doorbell* bell) noexcept;
    void ring_all() const;
    bool empty() const noexcept { return bells_.empty(); }

private:
    std::vector<std::shared_ptr<Doorbell>> bells_;
};

}  // namespace runtime::detail
