#pragma once
// Multi-producer, single-consumer channels, bounded and unbounded.
//
//   auto [tx, rx] = runtime::mpsc::bounded<Request>(16);
//   co_await tx.send(request);            // waits for room
//   std::optional<Request> r = co_await rx.recv();  // nullopt: every sender gone
//
// Senders are copyable and counted: the receiver sees the end once the last
// one is gone and the queue is drained. Once the receiver is gone (or
// closed), every send fails at once and gives the value back. A Receiver is
// itself a select source giving std::optional<T> (nullopt: the end); a
// receive that is cancelled, or loses a select, takes nothing.
//
// Senders that wait for room queue first come, first served; each slot that
// frees wakes the first of them only. Watchers of `closed()` are kept apart
// and woken only when the receiver goes.
//
// The message type of a bounded channel must not be an aggregate with a
// non-trivial destructor (see detail/message_type.hpp): the compiler
// refuses `send` for it.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/detail/doorbell.hpp"
#include "runtime/detail/spin_mutex.hpp"
#include "runtime/detail/message_type.hpp"
#include "runtime/select.hpp"

namespace runtime::mpsc {

// The receiver is gone; holds the value that was not sent.
template <typename T>
class SendError final : public errors::Error {
public:
    explicit SendError(T value) : value_(std::move(value)) {}
    std::string message() const override { return "channel closed"; }
    T& value() noexcept { return value_; }
    T into_value() && { return std::move(value_); }

private:
    T value_;
};

template <typename T>
class TrySendError final : public errors::Error {
public:
    enum class Kind { Full, Closed };
    TrySendError(Kind kind, T value) : kind_(kind), value_(std::move(value)) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override { return kind_ == Kind::Full ? "no available capacity" : "channel closed"; }
    T& value() noexcept { return value_; }
    T into_value() && { return std::move(value_); }

private:
    Kind kind_;
    T value_;
};

class TryRecvError final : public errors::Error {
public:
    enum class Kind { Empty, Disconnected };
    explicit TryRecvError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override {
        return kind_ == Kind::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
    }

private:
    Kind kind_;
};

namespace detail {

// A sender waiting for room, owned by its pending send; linked into the
// channel's queue of waiting senders under the channel's lock.
struct SendWaiter {
    std::shared_ptr<runtime::detail::Doorbell> bell;
    SendWaiter* prev = nullptr;
    SendWaiter* next = nullptr;
    bool queued = false;  // in the queue, waiting for a slot
    bool woken = false;   // taken off the queue by a freed slot, which it holds, not used yet
};

template <typename T>
struct Channel {
    runtime::detail::SpinMutex mutex;
    std::deque<T> queue;
    std::optional<std::size_t> capacity;  // empty: unbounded
    std::size_t senders = 1;
    bool receiver_closed = false;
    runtime::detail::WakerList receiver_wakers;  // the receiver's selects
    runtime::detail::WakerList closed_wakers;    // watchers of closed()
    SendWaiter* first_waiter = nullptr;          // senders waiting for room, in order
    SendWaiter* last_waiter = nullptr;
    std::size_t reserved = 0;  // freed slots held by woken senders

    // Room for a sender that holds no slot: none is free, or the waiting
    // senders come first (a freed slot never goes to a sender that barges in).
    bool has_room() const { return !capacity || (queue.size() + reserved < *capacity && first_waiter == nullptr); }

    void enqueue(SendWaiter& waiter, bool at_front) {
        waiter.queued = true;
        waiter.woken = false;
        if (at_front) {
            waiter.prev = nullptr;
            waiter.next = first_waiter;
            (first_waiter ? first_waiter->prev : last_waiter) = &waiter;
            first_waiter = &waiter;
        } else {
            waiter.next = nullptr;
            waiter.prev = last_waiter;
            (last_waiter ? last_waiter->next : first_waiter) = &waiter;
            last_waiter = &waiter;
        }
    }
    void unlink(SendWaiter& waiter) {
        if (!waiter.queued) return;
        (waiter.prev ? waiter.prev->next : first_waiter) = waiter.next;
        (waiter.next ? waiter.next->prev : last_waiter) = waiter.prev;
        waiter.prev = waiter.next = nullptr;
        waiter.queued = false;
    }
    // A slot was freed: the first waiting sender may take it.
    void wake_one_sender(runtime::detail::Wakeups& wake) {
        if (SendWaiter* waiter = first_waiter) {
            unlink(*waiter);
            waiter->woken = true;
            ++reserved;
            // Off the queue, the waiter is never rung again: its bell moves.
            wake.add(std::move(waiter->bell));
        }
    }
    // Free slots that nobody holds go to the waiting senders, first come first.
    void grant_free_slots(runtime::detail::Wakeups& wake) {
        while (first_waiter != nullptr && capacity && queue.size() + reserved < *capacity) {
            wake_one_sender(wake);
        }
    }
    // A woken sender lets go of the slot it holds (used or not).
    void drop_reservation(SendWaiter& waiter) {
        if (waiter.woken) {
            waiter.woken = false;
            --reserved;
        }
    }
    // The receiver went: every waiting sender fails, every watcher of closed() returns.
    void wake_everyone_for_close(runtime::detail::Wakeups& wake) {
        for (SendWaiter* waiter = first_waiter; waiter != nullptr; waiter = waiter->next) {
            wake.add(waiter->bell);
        }
        closed_wakers.collect(wake);
    }
};

template <typename T>
void add_sender(Channel<T>& channel) {
    std::lock_guard lock(channel.mutex);
    ++channel.senders;
}

template <typename T>
void drop_sender(Channel<T>& channel) {
    runtime::detail::Wakeups wake;
    std::lock_guard lock(channel.mutex);
    if (--channel.senders == 0) {
        channel.receiver_wakers.collect(wake);
    }
}

// Queues the value; the caller holds the lock and has checked for room.
template <typename T>
void push_locked(Channel<T>& channel, T value, runtime::detail::Wakeups& wake) {
    channel.queue.push_back(std::move(value));
    channel.receiver_wakers.collect(wake);
}

template <typename T>
bool receiver_gone(const Channel<T>& channel) {
    return channel.receiver_closed;
}

// A bounded send's place in the queue of waiting senders, from the moment
// it found no room until it pushes, fails or is cancelled. A send that finds
// the channel full queues itself under that same lock, and only then makes
// its bell (from the thread's block cache): a send that finds room makes
// none. Destroyed while still queued (the send's wait was cancelled), it
// leaves the queue and passes on a slot it was given but did not use.
template <typename T>
class WaitingSend {
public:
    explicit WaitingSend(Channel<T>& channel) : channel_(channel) {}
    WaitingSend(const WaitingSend&) = delete;
    WaitingSend& operator=(const WaitingSend&) = delete;
    ~WaitingSend() {
        if (in_line_) leave();
    }

    runtime::detail::Doorbell& bell() noexcept { return *bell_; }

    // Under the channel's lock, which found no room.
    void join_queue(runtime::detail::Wakeups& wake) {
        bell_ = runtime::detail::make_recycled<runtime::detail::Doorbell>();
        waiter_.bell = bell_;
        channel_.enqueue(waiter_, false);
        channel_.grant_free_slots(wake);  // none is free unless a slot was left unheld
        in_line_ = true;
    }
    // Once queued (outside the lock): the wait keeps the channel alive,
    // whatever becomes of the sender meanwhile.
    void keep_alive(std::shared_ptr<Channel<T>> channel) noexcept { keep_ = std::move(channel); }
    // Under the channel's lock, after a wake-up: true when a freed slot is
    // ours, which this uses up (the caller pushes).
    bool take_slot() {
        if (!waiter_.woken) {
            return false;  // a spare wake-up: still queued
        }
        channel_.drop_reservation(waiter_);
        in_line_ = false;
        return true;
    }
    // Under the channel's lock, once the receiver is gone.
    void give_up() {
        channel_.unlink(waiter_);
        channel_.drop_reservation(waiter_);
        in_line_ = false;
    }

private:
    void leave() noexcept {
        runtime::detail::Wakeups wake;
        std::lock_guard lock(channel_.mutex);
        channel_.unlink(waiter_);
        if (waiter_.woken) {
            channel_.drop_reservation(waiter_);
            if (!channel_.receiver_closed) {
                channel_.wake_one_sender(wake);  // we leave without the slot: pass it on
            }
        }
        waiter_.bell.reset();
    }

    Channel<T>& channel_;
    std::shared_ptr<Channel<T>> keep_;
    std::shared_ptr<runtime::detail::Doorbell> bell_;
    SendWaiter waiter_;
    bool in_line_ = false;  // queued or holding a slot; touched by the sending task only
};

template <typename T>
class SenderBase {
public:
    explicit SenderBase(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
    SenderBase(const SenderBase& other) : channel_(other.channel_) {
        if (channel_) add_sender(*channel_);
    }
    SenderBase(SenderBase&& other) noexcept = default;
    SenderBase& operator=(const SenderBase& other) {
        if (this != &other) {
            release();
            channel_ = other.channel_;
            if (channel_) add_sender(*channel_);
        }
        return *this;
    }
    SenderBase& operator=(SenderBase&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~SenderBase() { release(); }

    // True once the receiver is gone or closed.
    bool is_closed() const {
        std::lock_guard lock(channel_->mutex);
        return channel_->receiver_closed;
    }
    // Completes when the receiver is gone or closed.
    boost::asio::awaitable<void> closed() const {
        co_await runtime::detail::wait_condition(channel_, &Channel<T>::closed_wakers, &receiver_gone<T>);
    }
    // The same as a select source (giving std::monostate).
    runtime::detail::ConditionSource<Channel<T>> closed_source() const {
        return {channel_, &Channel<T>::closed_wakers, &receiver_gone<T>};
    }
    bool same_channel(const SenderBase& other) const noexcept { return channel_ == other.channel_; }

protected:
    void release() noexcept {
        if (channel_) {
            drop_sender(*channel_);
            channel_.reset();
        }
    }

    std::shared_ptr<Channel<T>> channel_;
};

}  // namespace detail

// The sending half of a bounded channel.
template <typename T>
class Sender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Waits for room, then queues the value; fails at once when the receiver
    // is gone (also while waiting). A cancelled send drops the value and
    // sends nothing; a send that pushed completes, whatever comes after.
    boost::asio::awaitable<errors::Result<void, SendError<T>>> send(T value) {
        TYRN_RUNTIME_CHECK_MESSAGE_TYPE(T);
        if (runtime::detail::spend_budget()) {
            co_await runtime::detail::yield_to_worker();
        }
        detail::Channel<T>& channel = *this->channel_;
        detail::WaitingSend<T> waiting(channel);
        {
            runtime::detail::Wakeups wake;
            std::lock_guard lock(channel.mutex);
            if (channel.receiver_closed) {
                co_return std::unexpected(SendError<T>(std::move(value)));
            }
            if (channel.has_room()) {
                detail::push_locked(channel, std::move(value), wake);
                co_return errors::Result<void, SendError<T>>();
            }
            waiting.join_queue(wake);
        }
        waiting.keep_alive(this->channel_);
        for (;;) {
            runtime::detail::refill_budget();
            // Throws when the send is cancelled: `waiting` then leaves the queue.
            co_await waiting.bell().wait();
            waiting.bell().reset();  // what rings from now on is seen by the look below or the next wait
            runtime::detail::Wakeups wake;
            std::lock_guard lock(channel.mutex);
            if (channel.receiver_closed) {
                waiting.give_up();
                co_return std::unexpected(SendError<T>(std::move(value)));
            }
            if (waiting.take_slot()) {
                detail::push_locked(channel, std::move(value), wake);
                co_return errors::Result<void, SendError<T>>();
            }
        }
    }

    errors::Result<void, TrySendError<T>> try_send(T value) {
        runtime::detail::Wakeups wake;
        std::lock_guard lock(this->channel_->mutex);
        if (this->channel_->receiver_closed) {
            return std::unexpected(TrySendError<T>(TrySendError<T>::Kind::Closed, std::move(value)));
        }
        if (!this->channel_->has_room()) {
            return std::unexpected(TrySendError<T>(TrySendError<T>::Kind::Full, std::move(value)));
        }
        detail::push_locked(*this->channel_, std::move(value), wake);
        return {};
    }
};

// The sending half of an unbounded channel: sends never wait.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    errors::Result<void, SendError<T>> send(T value) {
        runtime::detail::Wakeups wake;
        std::lock_guard lock(this->channel_->mutex);
        if (this->channel_->receiver_closed) {
            return std::unexpected(SendError<T>(std::move(value)));
        }
        detail::push_locked(*this->channel_, std::move(value), wake);
        return {};
    }
};

// The receiving half; move-only. Dropping it closes the channel and drops
// what is still queued.
template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next message; nullopt once every sender is gone (or the channel was
    // closed) and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv() { return runtime::detail::wait_one(*this); }

    errors::Result<T, TryRecvError> try_recv() {
        runtime::detail::Wakeups wake;
        std::lock_guard lock(channel_->mutex);
        if (auto value = take_locked(wake)) {
            return std::move(*value);
        }
        if (ended_locked()) {
            return std::unexpected(TryRecvError(TryRecvError::Kind::Disconnected));
        }
        return std::unexpected(TryRecvError(TryRecvError::Kind::Empty));
    }

    // Refuses further sends; what is queued can still be received.
    void close() {
        runtime::detail::Wakeups wake;
        std::lock_guard lock(channel_->mutex);
        if (!channel_->receiver_closed) {
            channel_->receiver_closed = true;
            channel_->wake_everyone_for_close(wake);
        }
    }

    std::size_t len() const {
        std::lock_guard lock(channel_->mutex);
        return channel_->queue.size();
    }

    std::optional<std::optional<T>> poll_select(const SelectContext&) {
        runtime::detail::Wakeups wake;
        std::lock_guard lock(channel_->mutex);
        std::optional<std::optional<T>> result;
        if (auto value = take_locked(wake)) {
            result.emplace(std::move(value));
        } else if (ended_locked()) {
            result.emplace();
        }
        return result;
    }
    void watch_select(const SelectContext& ctx) {
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_wakers.add(ctx.bell);
    }
    void unwatch_select(const SelectContext& ctx) {
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_wakers.remove(ctx.bell.get());
    }

private:
    std::optional<T> take_locked(runtime::detail::Wakeups& wake) {
        if (channel_->queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(channel_->queue.front()));
        channel_->queue.pop_front();
        if (channel_->capacity) {
            channel_->wake_one_sender(wake);
        }
        return value;
    }
    bool ended_locked() const { return channel_->senders == 0 || channel_->receiver_closed; }

    void release() noexcept {
        if (!channel_) {
            return;
        }
        std::deque<T> dropped;
        {
            runtime::detail::Wakeups wake;
            std::lock_guard lock(channel_->mutex);
            const bool was_closed = channel_->receiver_closed;
            channel_->receiver_closed = true;
            dropped.swap(channel_->queue);
            if (!was_closed) {
                channel_->wake_everyone_for_close(wake);
            }
        }
        channel_.reset();
    }

    std::shared_ptr<detail::Channel<T>> channel_;
};

// A channel holding at most `capacity` queued messages (0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto channel = std::make_shared<detail::Channel<T>>();
    channel->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(channel), Receiver<T>(channel)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
    auto channel = std::make_shared<detail::Channel<T>>();
    return {UnboundedSender<T>(channel), Receiver<T>(channel)};
}

}  // namespace runtime::mpsc
