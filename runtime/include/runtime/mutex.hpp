#pragma once
// An asynchronous mutex holding its value; first come, first served.
//
//   runtime::Mutex<State> state;
//   auto guard = co_await state.lock();   // unlocks when the guard goes
//   guard->count += 1;
//
// A lock that is cancelled while waiting takes nothing; a lock handed to a
// waiter that stops waiting passes on to the next.

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/semaphore.hpp"
#include "runtime/select.hpp"

namespace runtime {

template <typename T>
class Mutex;

template <typename T>
class MutexGuard {
public:
    MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    MutexGuard& operator=(MutexGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            mutex_ = std::exchange(other.mutex_, nullptr);
        }
        return *this;
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard() { unlock(); }

    T& operator*() const noexcept { return mutex_->value_; }
    T* operator->() const noexcept { return &mutex_->value_; }

private:
    friend class Mutex<T>;
    explicit MutexGuard(Mutex<T>& mutex) : mutex_(&mutex) {}
    void unlock() noexcept {
        if (mutex_) {
            mutex_->semaphore_.release();
            mutex_ = nullptr;
        }
    }

    Mutex<T>* mutex_;
};

template <typename T>
class Mutex {
public:
    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    boost::asio::awaitable<MutexGuard<T>> lock() {
        detail::AcquireSource source(semaphore_);
        co_await detail::wait_one(source);
        co_return MutexGuard<T>(*this);
    }

    // Succeeds only when free and nobody waits.
    std::optional<MutexGuard<T>> try_lock() {
        if (!semaphore_.try_acquire()) {
            return std::nullopt;
        }
        return MutexGuard<T>(*this);
    }

    std::size_t waiter_count() const { return semaphore_.waiters(); }

private:
    friend class MutexGuard<T>;
    detail::FifoSemaphore semaphore_{1, 1};
    T value_{};
};

}  // namespace runtime
