// The first-come-first-served semaphore under Notify and Mutex.
#include "runtime/detail/semaphore.hpp"

#include "runtime/select.hpp"

namespace runtime::detail {

void FifoSemaphore::push_back(Waiter& waiter) {
    waiter.next = nullptr;
    // The tail's next pointer is linked through the old last_, so last_ moves only afterwards; on
    // an empty queue first_ is set instead.
    waiter.prev = last_;
    (last_ != nullptr ? last_->next : first_) = &waiter;
    last_ = &waiter;
    ++waiting_;
}

void FifoSemaphore::unlink(Waiter& waiter) {
    (waiter.prev != nullptr ? waiter.prev->next : first_) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : last_) = waiter.prev;
    waiter.prev = waiter.next = nullptr;
    --waiting_;
}

bool FifoSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    // The queue check keeps a newcomer from overtaking waiters already in line.
    if (permits_ == 0 || first_ != nullptr) {
        return false;
    }
    --permits_;
    return true;
}

void FifoSemaphore::release() {
    // Declared before the lock, so it is destroyed only after the mutex is released.
    Wakeups wake;
    std::lock_guard lock(mutex_);
    release_locked(wake);
}

// Needs mutex_ held. With a waiter queued, the permit goes straight to the oldest one and permits_
// stays unchanged, so no other caller can grab it in between.
void FifoSemaphore::release_locked(Wakeups& wake) {
    if (Waiter* waiter = first_) {
        unlink(*waiter);
        waiter->granted = true;
        wake.add(waiter->bell);
        return;
    }
    // A release at the cap is dropped: with max_permits_ 1 and nobody queued, two releases leave
    // one permit.
    if (permits_ < max_permits_) {
        ++permits_;
    }
}

std::size_t FifoSemaphore::waiters() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void FifoSemaphore::enqueue(const std::shared_ptr<Doorbell>& bell) {
    auto* waiter = new Waiter();
    waiter->owner = this;
    waiter->bell = bell;
    bell->attach(waiter);
    std::lock_guard lock(mutex_);
    // Catches a permit released after the caller's failed take(). No bell is added to a Wakeups
    // here, so the grant shows only at the next take().
    if (permits_ > 0 && first_ == nullptr) {
        --permits_;
        waiter->granted = true;
    } else {
        push_back(*waiter);
    }
}

bool FifoSemaphore::take(Doorbell* bell) {
    auto* waiter = bell != nullptr ? static_cast<Waiter*>(bell->find(this)) : nullptr;
    if (waiter == nullptr) {
        return try_acquire();  // not queued (yet): a plain try
    }
    {
        std::lock_guard lock(mutex_);
        if (!waiter->granted) {
            return false;
        }
    }
    // A granted waiter is already off the queue, so only the bell still refers to it.
    bell->detach(waiter);
    delete waiter;
    return true;
}

void FifoSemaphore::dequeue(Doorbell* bell) {
    auto* waiter = static_cast<Waiter*>(bell->find(this));
    if (waiter == nullptr) {
        return;  // it took its permit
    }
    bell->detach(waiter);
    {
        Wakeups wake;
        std::lock_guard lock(mutex_);
        // Decided under the lock, since a release may grant the waiter right up to here.
        if (waiter->granted) {
            release_locked(wake);  // the waiter left without taking it: pass it on
        } else {
            unlink(*waiter);
        }
    }
    delete waiter;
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
