#pragma once
// Single-value watch channels: the latest value, with a version counter.
//
//   auto [tx, rx] = runtime::watch::channel<Address>(initial);
//   tx.send(next);                          // fails when no receiver is left
//   co_await rx.changed();                  // a version not seen yet
//   Address now = *rx.borrow_and_update();
//
// Each receiver remembers the version it has seen (the initial value counts
// as seen). `changed()` fails once the sender is gone and nothing new is
// left. A Receiver is a select source equal to `changed()`. Do not hold a
// Ref across a suspension point: it holds the channel's read lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/detail/doorbell.hpp"
#include "runtime/select.hpp"

namespace runtime::watch {

// The sender is gone.
class RecvError final : public errors::Error {
public:
    std::string message() const override { return "channel closed"; }
};

// Every receiver is gone; holds the value that was not stored.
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

namespace detail {

template <typename T>
struct Shared {
    explicit Shared(T initial) : value(std::move(initial)) {}
    mutable std::shared_mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 1;
    bool sender_gone = false;
    runtime::detail::WakerList receiver_wakers;
    runtime::detail::WakerList sender_wakers;
};

template <typename T>
bool no_receivers(const Shared<T>& shared) {
    return shared.receivers == 0;
}

}  // namespace detail

// A read-locked view of the value.
template <typename T>
class Ref {
public:
    Ref(std::shared_lock<std::shared_mutex> lock, const T& value, bool has_changed)
        : lock_(std::move(lock)), value_(&value), has_changed_(has_changed) {}
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    // Whether the value was new to the receiver that borrowed it.
    bool has_changed() const noexcept { return has_changed_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
    bool has_changed_;
};

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Stores the value as a new version; fails, storing nothing, when no
    // receiver is left.
    errors::Result<void, SendError<T>> send(T value) {
        runtime::detail::Wakeups wake;
        std::unique_lock lock(shared_->mutex);
        if (shared_->receivers == 0) {
            return std::unexpected(SendError<T>(std::move(value)));
        }
        store_locked(std::move(value), wake);
        return {};
    }

    // Stores the value as a new version whether or not anyone listens;
    // returns the previous value.
    T send_replace(T value) {
        runtime::detail::Wakeups wake;
        std::unique_lock lock(shared_->mutex);
        T previous = std::exchange(shared_->value, std::move(value));
        ++shared_->version;
        shared_->receiver_wakers.collect(wake);
        return previous;
    }

    // Changes the value in place as a new version.
    template <typename F>
    void send_modify(F&& modify) {
        runtime::detail::Wakeups wake;
        std::unique_lock lock(shared_->mutex);
        modify(shared_->value);
        ++shared_->version;
        shared_->receiver_wakers.collect(wake);
    }

    Ref<T> borrow() const {
        std::shared_lock lock(shared_->mutex);
        return Ref<T>(std::move(lock), shared_->value, false);
    }

    // A new receiver that has seen the current version.
    Receiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::shared_lock lock(shared_->mutex);
        return shared_->receivers;
    }
    // True once every receiver is gone.
    bool is_closed() const { return receiver_count() == 0; }
    // Completes when every receiver is gone.
    boost::asio::awaitable<void> closed() const {
        co_await runtime::detail::wait_condition(shared_, &detail::Shared<T>::sender_wakers, &detail::no_receivers<T>);
    }
    // The same as a select source (giving std::monostate).
    runtime::detail::ConditionSource<detail::Shared<T>> closed_source() const {
        return {shared_, &detail::Shared<T>::sender_wakers, &detail::no_receivers<T>};
    }

private:
    void store_locked(T value, runtime::detail::Wakeups& wake) {
        shared_->value = std::move(value);
        ++shared_->version;
        shared_->receiver_wakers.collect(wake);
    }
    void release() noexcept {
        if (!shared_) return;
        {
            runtime::detail::Wakeups wake;
            std::unique_lock lock(shared_->mutex);
            shared_->sender_gone = true;
            shared_->receiver_wakers.collect(wake);
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// Copyable: each copy counts as a receiver and keeps its own seen version.
template <typename T>
class Receiver {
public:
    Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen) : shared_(std::move(shared)), seen_(seen) {}
    Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) { add_receiver(); }
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
    Receiver& operator=(const Receiver& other) {
        if (this != &other) {
            release();
            shared_ = other.shared_;
            seen_ = other.seen_;
            add_receiver();
        }
        return *this;
    }
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The current value; does not mark it seen.
    Ref<T> borrow() const {
        std::shared_lock lock(shared_->mutex);
        const bool changed = shared_->version != seen_;
        return Ref<T>(std::move(lock), shared_->value, changed);
    }

    // The current value, marking it seen.
    Ref<T> borrow_and_update() {
        std::shared_lock lock(shared_->mutex);
        const std::uint64_t version = shared_->version;
        const bool changed = version != seen_;
        seen_ = version;
        return Ref<T>(std::move(lock), shared_->value, changed);
    }

    // Whether a version not seen yet is there; fails once the sender is gone.
    errors::Result<bool, RecvError> has_changed() const {
        std::shared_lock lock(shared_->mutex);
        if (shared_->sender_gone) {
            return std::unexpected(RecvError());
        }
        return shared_->version != seen_;
    }

    // Waits for a version not seen yet and marks it seen; fails once the
    // sender is gone and there is nothing new.
    boost::asio::awaitable<errors::Result<void, RecvError>> changed() {
        co_return co_await runtime::detail::wait_one(*this);
    }

    std::optional<errors::Result<void, RecvError>> poll_select(const SelectContext&) {
        std::shared_lock lock(shared_->mutex);
        if (shared_->version != seen_) {
            seen_ = shared_->version;
            return errors::Result<void, RecvError>();
        }
        if (shared_->sender_gone) {
            return errors::Result<void, RecvError>(std::unexpected(RecvError()));
        }
        return std::nullopt;
    }
    void watch_select(const SelectContext& ctx) {
        std::unique_lock lock(shared_->mutex);
        shared_->receiver_wakers.add(ctx.bell);
    }
    void unwatch_select(const SelectContext& ctx) {
        std::unique_lock lock(shared_->mutex);
        shared_->receiver_wakers.remove(ctx.bell.get());
    }

private:
    void add_receiver() {
        if (!shared_) return;
        std::unique_lock lock(shared_->mutex);
        ++shared_->receivers;
    }
    void release() noexcept {
        if (!shared_) return;
        {
            runtime::detail::Wakeups wake;
            std::unique_lock lock(shared_->mutex);
            if (--shared_->receivers == 0) {
                shared_->sender_wakers.collect(wake);
            }
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t seen_;
};

template <typename T>
Receiver<T> Sender<T>::subscribe() const {
    std::unique_lock lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver<T>(shared_, shared_->version);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
    return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace runtime::watch
