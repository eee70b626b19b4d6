#include "runtime/detail/semaphore.hpp"

#include <algorithm>

#include "runtime/select.hpp"

namespace runtime::detail {

bool FifoSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    const bool someone_waits =
        std::any_of(queue_.begin(), queue_.end(), [](const Entry& e) { return !e.granted; });
    if (permits_ == 0 || someone_waits) {
        return false;
    }
    --permits_;
    return true;
}

void FifoSemaphore::release() {
    std::lock_guard lock(mutex_);
    release_locked();
}

void FifoSemaphore::release_locked() {
    for (auto& entry : queue_) {
        if (!entry.granted) {
            entry.granted = true;
            entry.bell->ring();
            return;
        }
    }
    if (permits_ < max_permits_) {
        ++permits_;
    }
}

std::size_t FifoSemaphore::waiters() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Entry& e) { return !e.granted; }));
}

void FifoSemaphore::enqueue(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lock(mutex_);
    const bool someone_waits =
        std::any_of(queue_.begin(), queue_.end(), [](const Entry& e) { return !e.granted; });
    if (permits_ > 0 && !someone_waits) {
        --permits_;
        queue_.push_back(Entry{bell, true});
    } else {
        queue_.push_back(Entry{bell, false});
    }
}

bool FifoSemaphore::take(const Doorbell* bell) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [bell](const Entry& e) { return e.bell.get() == bell; });
    if (it == queue_.end() || !it->granted) {
        return false;
    }
    queue_.erase(it);
    return true;
}

void FifoSemaphore::dequeue(const Doorbell* bell) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [bell](const Entry& e) { return e.bell.get() == bell; });
    if (it == queue_.end()) {
        return;
    }
    const bool granted = it->granted;
    queue_.erase(it);
    if (granted) {
        release_locked();  // the waiter left without taking it: pass it on
    }
}

std::optional<std::monostate> AcquireSource::poll_select(const SelectContext& ctx) {
    if (semaphore_.take(ctx.bell.get())) {
        return std::monostate{};
    }
    return std::nullopt;
}

void AcquireSource::watch_select(const SelectContext& ctx) { semaphore_.enqueue(ctx.bell); }

void AcquireSource::unwatch_select(const SelectContext& ctx) { semaphore_.dequeue(ctx.bell.get()); }

}  // namespace runtime::detail
