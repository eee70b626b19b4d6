#include "runtime/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace runtime {

namespace detail {

struct Alarm::Impl {
    Impl(const asio::any_io_executor& executor, Instant at) : timer(executor, at) {}
    asio::steady_timer timer;
};

Alarm::Alarm(const asio::any_io_executor& executor, Instant at, std::shared_ptr<Doorbell> bell)
    : impl_(std::make_unique<Impl>(executor, at)) {
    impl_->timer.async_wait([bell = std::move(bell)](boost::system::error_code ec) {
        if (!ec) {
            bell->ring();
        }
    });
}

Alarm::~Alarm() = default;

asio::awaitable<void> run_until(asio::awaitable<void> inner, Instant deadline) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    auto [order, inner_error, timer_error] = co_await asio::experimental::make_parallel_group(
                                                 asio::co_spawn(executor, std::move(inner), asio::deferred),
                                                 timer.async_wait(asio::deferred))
                                                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!inner_error) {
        co_return;
    }
    const bool deadline_first = order[0] == 1 && !timer_error;
    if (deadline_first) {
        try {
            std::rethrow_exception(inner_error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) {
                co_return;  // cancelled by the deadline: the caller sees no value
            }
        } catch (...) {
        }
    }
    std::rethrow_exception(inner_error);
}

}  // namespace detail

asio::awaitable<void> sleep(Duration duration) { co_await sleep_until(Clock::now() + duration); }

asio::awaitable<void> sleep_until(Instant deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::monostate> Sleep::poll_select(const SelectContext&) {
    if (is_elapsed()) {
        return std::monostate{};
    }
    return std::nullopt;
}

void Sleep::watch_select(const SelectContext& ctx) {
    alarm_ = std::make_unique<detail::Alarm>(ctx.executor, deadline_, ctx.bell);
}

void Sleep::unwatch_select(const SelectContext&) { alarm_.reset(); }

asio::awaitable<Instant> Interval::tick() { co_return co_await detail::wait_one(*this); }

std::optional<Instant> Interval::poll_select(const SelectContext&) {
    if (Clock::now() < next_) {
        return std::nullopt;
    }
    const Instant tick = next_;
    next_ += period_;
    return tick;
}

void Interval::watch_select(const SelectContext& ctx) {
    alarm_ = std::make_unique<detail::Alarm>(ctx.executor, next_, ctx.bell);
}

void Interval::unwatch_select(const SelectContext&) { alarm_.reset(); }

}  // namespace runtime
