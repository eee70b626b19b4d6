#pragma once
// One-shot channels: one value, sent once.
//
//   auto [tx, rx] = runtime::oneshot::channel<Reply>();
//   tx.send(reply);                        // gives the value back if rx is gone
//   errors::Result<Reply, RecvError> r = co_await rx.recv();
//
// The sender can see that the receiver is gone (`is_closed()`, `closed()`).
// A Receiver is a select source giving Result<T, RecvError>.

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
#include "runtime/select.hpp"

namespace runtime::oneshot {

// The sender went away without sending.
class RecvError final : public errors::Error {
public:
    std::string message() const override { return "channel closed"; }
};

class TryRecvError final : public errors::Error {
public:
    enum class Kind { Empty, Closed };
    explicit TryRecvError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override { return kind_ == Kind::Empty ? "channel empty" : "channel closed"; }

private:
    Kind kind_;
};

namespace detail {

template <typename T>
struct Shared {
    runtime::detail::SpinMutex mutex;
    std::optional<T> value;
    bool sender_gone = false;    // sent or dropped
    bool receiver_gone = false;  // dropped or closed
    bool taken = false;
    runtime::detail::WakerList receiver_wakers;
    runtime::detail::WakerList sender_wakers;
};

template <typename T>
bool receiver_gone(const Shared<T>& shared) {
    return shared.receiver_gone;
}

}  // namespace detail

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

    // Sends the value; gives it back when the receiver is gone (or the value
    // was already sent). The sender is used up either way.
    errors::Result<void, T> send(T value) {
        if (!shared_) {
            return std::unexpected(std::move(value));
        }
        auto shared = std::move(shared_);
        runtime::detail::Wakeups wake;
        std::lock_guard lock(shared->mutex);
        shared->sender_gone = true;
        shared->receiver_wakers.take_all(wake);
        if (shared->receiver_gone) {
            return std::unexpected(std::move(value));
        }
        shared->value.emplace(std::move(value));
        return {};
    }

    // True once the receiver is gone or closed.
    bool is_closed() const {
        if (!shared_) return true;
        std::lock_guard lock(shared_->mutex);
        return shared_->receiver_gone;
    }
    // Completes when the receiver is gone or closed.
    boost::asio::awaitable<void> closed() const {
        co_await runtime::detail::wait_condition(shared_, &detail::Shared<T>::sender_wakers, &detail::receiver_gone<T>);
    }
    // The same as a select source (giving std::monostate).
    runtime::detail::ConditionSource<detail::Shared<T>> closed_source() const {
        return {shared_, &detail::Shared<T>::sender_wakers, &detail::receiver_gone<T>};
    }

private:
    void release() noexcept {
        if (!shared_) return;
        {
            runtime::detail::Wakeups wake;
            std::lock_guard lock(shared_->mutex);
            shared_->sender_gone = true;
            shared_->receiver_wakers.take_all(wake);
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The value, or RecvError when the sender went away without sending.
    boost::asio::awaitable<errors::Result<T, RecvError>> recv() { return runtime::detail::wait_one(*this); }

    errors::Result<T, TryRecvError> try_recv() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->value) {
            shared_->taken = true;
            T value = std::move(*shared_->value);
            shared_->value.reset();
            return value;
        }
        if (shared_->sender_gone || shared_->taken) {
            return std::unexpected(TryRecvError(TryRecvError::Kind::Closed));
        }
        return std::unexpected(TryRecvError(TryRecvError::Kind::Empty));
    }

    // Tells the sender nobody listens; a value sent before can still be taken.
    void close() {
        runtime::detail::Wakeups wake;
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_gone = true;
        shared_->sender_wakers.collect(wake);
    }

    std::optional<errors::Result<T, RecvError>> poll_select(const SelectContext&) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->value) {
            shared_->taken = true;
            errors::Result<T, RecvError> result(std::move(*shared_->value));
            shared_->value.reset();
            return result;
        }
        if (shared_->sender_gone || shared_->taken) {
            return errors::Result<T, RecvError>(std::unexpected(RecvError()));
        }
        return std::nullopt;
    }
    void watch_select(const SelectContext& ctx) {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_wakers.add(ctx.bell);
    }
    void unwatch_select(const SelectContext& ctx) {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_wakers.remove(ctx.bell.get());
    }

private:
    void release() noexcept {
        if (!shared_) return;
        std::optional<T> dropped;
        {
            runtime::detail::Wakeups wake;
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_gone = true;
            dropped.swap(shared_->value);
            shared_->sender_wakers.collect(wake);
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    // One per request in the usual pattern: from the per-thread block cache.
    std::shared_ptr<detail::Shared<T>> shared;
    if constexpr (alignof(detail::Shared<T>) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        shared = runtime::detail::make_recycled<detail::Shared<T>>();
    } else {
        shared = std::make_shared<detail::Shared<T>>();
    }
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace runtime::oneshot
