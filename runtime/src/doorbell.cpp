/*
 * Coroutine and thread parking behind a bell that is rung once and stays rung until reset, plus a
 * small per-thread block cache and a per-thread step budget. A waiter parks its completion handler
 * in the bell; ring() or cancel_wait() takes that handler out under the mutex and resumes it after
 * unlocking, so whichever locks first decides the result. WakerList holds the bells to notify, and
 * Wakeups carries bells out of a list so that they can be rung later.
 */
#include "runtime/detail/doorbell.hpp"

#include <algorithm>
#include <new>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime_impl.hpp"

namespace asio = boost::asio;

namespace runtime::detail {

namespace {

constexpr std::size_t class_size = 64;
constexpr std::size_t class_count = 8;         // blocks up to 512 bytes
constexpr std::size_t blocks_per_class = 128;  // a burst of spawned tasks ending together

// Each class is a stack: the first counts[c] entries of blocks[c] are free blocks owned by the
// cache. Full, a thread's cache holds 128 * (64 + 128 + ... + 512) bytes, which is 288 KiB.
struct BlockCache {
    std::array<std::array<void*, blocks_per_class>, class_count> blocks{};
    std::array<std::size_t, class_count> counts{};
    ~BlockCache();
};

// Set once the thread's cache is gone: what is freed later goes to the heap.
thread_local bool cache_gone = false;
thread_local BlockCache cache;

BlockCache::~BlockCache() {
    // The flag has no destructor, so it stays readable while the thread's remaining destructors
    // free their blocks.
    cache_gone = true;
    for (std::size_t c = 0; c < class_count; ++c) {
        for (std::size_t i = 0; i < counts[c]; ++i) {
            ::operator delete(blocks[c][i]);
        }
    }
}

}  // namespace

// Sizes 1 to 64 fall in class 0, 65 to 128 in class 1, and 512 in class 7; 513 gives class 8 and
// goes to the heap. Size 0 wraps around to a huge class and goes there too.
void* cached_allocate(std::size_t size) {
    const std::size_t c = (size - 1) / class_size;
    if (c >= class_count) {
        return ::operator new(size);
    }
    if (!cache_gone && cache.counts[c] > 0) {
        return cache.blocks[c][--cache.counts[c]];
    }
    // The whole class size is allocated, not just `size`, because the block may later serve any
    // request of its class.
    return ::operator new((c + 1) * class_size);
}

// `size` must be the one passed to cached_allocate, since it alone selects the class. A block
// freed on another thread joins that thread's cache.
void cached_deallocate(void* block, std::size_t size) noexcept {
    const std::size_t c = (size - 1) / class_size;
    if (c < class_count && !cache_gone && cache.counts[c] < blocks_per_class) {
        cache.blocks[c][cache.counts[c]++] = block;
        return;
    }
    ::operator delete(block);
}

void Doorbell::ring() {
    std::move_only_function<void(bool, TaskCore*)> parked;
    std::shared_ptr<TaskCore> mover;
    bool blocking = false;
    {
        std::lock_guard lock(mutex_);
        rung_.store(true, std::memory_order_release);
        parked = std::move(parked_);
        // A moved-from function has an unspecified state, so it is emptied explicitly; otherwise a
        // second ring could find a handler here.
        parked_ = nullptr;
        blocking = blocking_waiter_;
        if (parked && movable_ && waking_here()) {
            mover = movable_;
        }
    }
    if (blocking) {
        rung_.notify_all();
    }
    if (parked) {
        parked(false, mover.get());
    }
}

void Doorbell::allow_move(std::shared_ptr<TaskCore> task) {
    std::lock_guard lock(mutex_);
    movable_ = std::move(task);
}

void Doorbell::reset() {
    std::lock_guard lock(mutex_);
    rung_.store(false, std::memory_order_relaxed);
}

// Leaves rung_ as it was, so a cancelled wait does not count as a ring. Does nothing when no
// handler is parked.
void Doorbell::cancel_wait() {
    std::move_only_function<void(bool, TaskCore*)> parked;
    {
        std::lock_guard lock(mutex_);
        parked = std::move(parked_);
        parked_ = nullptr;
    }
    if (parked) {
        parked(true, nullptr);
    }
}

// Not a coroutine itself: a waiting task keeps one frame less, and with a
// thousand tasks waiting their frames are what the cache holds. A bell rung
// before the wait resumes the waiter by a post to its own worker.
asio::awaitable<void> Doorbell::wait() {
    // The caller keeps the bell alive while it waits.
    auto initiation = [self = this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Only the handler is kept (the executor is its own): small enough to
        // be parked without an allocation.
        auto resume = [handler = std::move(handler)](bool cancelled, TaskCore* mover) mutable {
            if (mover != nullptr) {
                if (Worker* here = take_over(*mover)) {
                    // From now on the coroutine's completions and its own
                    // posts go to this worker.
                    set_task_executor(*handler.entry_point(), here->io.get_executor());
                    // Posted rather than called, so the coroutine never runs inside ring().
                    asio::post(here->io, [handler = std::move(handler)]() mutable {
                        std::move(handler)(boost::system::error_code());
                    });
                    return;
                }
            }
            // Fetched before the handler is moved into the lambda below, which leaves nothing to
            // ask.
            auto executor = asio::get_associated_executor(handler);
            post_wake(executor, [handler = std::move(handler), cancelled]() mutable {
                std::move(handler)(cancelled ? asio::error::operation_aborted : boost::system::error_code());
            });
        };
        // The check and the parking share one lock: a ring between them would find no handler, and
        // the waiter would sleep on.
        std::unique_lock lock(self->mutex_);
        if (self->rung_.load(std::memory_order_relaxed)) {
            lock.unlock();
            resume(false, nullptr);
            return;
        }
        // Cancellation is emitted on the waiter's worker, where we run now.
        if (slot.is_connected()) {
            // A weak pointer, so the slot neither keeps the bell alive nor reaches one already
            // destroyed.
            slot.assign([weak = self->weak_from_this()](asio::cancellation_type) {
                if (auto bell = weak.lock()) {
                    bell->cancel_wait();
                }
            });
        }
        self->parked_ = std::move(resume);
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(std::move(initiation),
                                                                                                asio::use_awaitable);
}

// The flag is set under the same lock as the check, so a ring either came earlier and is seen
// here, or comes later and sees the flag. If it lands before the wait below, that wait finds the
// value already true and returns at once.
void Doorbell::wait_blocking() {
    {
        std::lock_guard lock(mutex_);
        if (rung_.load(std::memory_order_relaxed)) {
            return;
        }
        blocking_waiter_ = true;  // from now on a ring wakes the sleeper
    }
    rung_.wait(false, std::memory_order_acquire);
}

namespace {
constexpr unsigned budget_size = 128;
thread_local unsigned budget_left = budget_size;
}  // namespace

// Returns true on the 128th call after a refill and starts the next round itself. The count
// belongs to the thread, so all callers on it draw from the same budget.
bool spend_budget() noexcept {
    if (--budget_left == 0) {
        budget_left = budget_size;
        return true;
    }
    return false;
}

void refill_budget() noexcept { budget_left = budget_size; }

asio::awaitable<void> yield_to_worker() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Removes one entry at most, and an unknown bell is ignored. first_ may become empty while more_
// still has bells, so the walks below test the two separately.
void WakerList::remove(const Doorbell* bell) noexcept {
    if (first_.get() == bell) {
        first_.reset();
        return;
    }
    auto it = std::find_if(more_.begin(), more_.end(), [bell](const auto& b) { return b.get() == bell; });
    if (it != more_.end()) {
        more_.erase(it);
    }
}

void Wakeups::add(const std::shared_ptr<Doorbell>& bell) {
    if (count_ < inline_count) {
        inline_[count_++] = bell;
    } else {
        more_.push_back(bell);
    }
}

void Wakeups::add(std::shared_ptr<Doorbell>&& bell) {
    if (count_ < inline_count) {
        inline_[count_++] = std::move(bell);
    } else {
        more_.push_back(std::move(bell));
    }
}

// Empties the set as it goes, so a second call rings nothing twice, and each inline bell is
// released right after its ring.
void Wakeups::ring() {
    for (std::size_t i = 0; i < count_; ++i) {
        auto bell = std::move(inline_[i]);
        bell->ring();
    }
    count_ = 0;
    if (!more_.empty()) {
        auto more = std::move(more_);
        more_.clear();
        for (const auto& bell : more) {
            bell->ring();
        }
    }
}

// Copies the bells and keeps them listed: a watch receiver stays registered across sends until
// unwatch_select removes it. take_all hands the bells over and leaves the list empty.
void WakerList::collect(Wakeups& wake) const {
    if (first_) {
        wake.add(first_);
    }
    for (const auto& bell : more_) {
        wake.add(bell);
    }
}

void WakerList::take_all(Wakeups& wake) {
    if (first_) {
        wake.add(std::move(first_));
        first_.reset();
    }
    for (auto& bell : more_) {
        wake.add(std::move(bell));
    }
    more_.clear();
}

void WakerList::ring_all() const {
    if (first_) {
        first_->ring();
    }
    for (const auto& bell : more_) {
        bell->ring();
    }
}

}  // namespace runtime::detail
