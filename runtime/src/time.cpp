// Timers: sleeps, alarms for selects, intervals, and the deadline that cancels a timed operation.
#include "runtime/time.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

bool is_operation_aborted(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace {

// A deadline cancels the coroutine it runs in the way the coroutine's parent
// would: it marks the coroutine's cancellation state cancelled (so that every
// later wait fails at once) and emits on the state's own signal (which ends
// the wait going on). asio offers no public way to reach that signal from
// inside the coroutine; the state's one member is read here, through an
// explicit instantiation (where access checks do not apply), and nowhere else.
struct CancellationStateImpl {
    friend constexpr auto state_impl_member(CancellationStateImpl);
};
template <typename Tag, auto Member>
struct ExposeMember {
    friend constexpr auto state_impl_member(Tag) { return Member; }
};
template struct ExposeMember<CancellationStateImpl, &asio::cancellation_state::impl_>;

using StateImpl = std::remove_cvref_t<decltype(std::declval<asio::cancellation_state&>().*
                                               state_impl_member(CancellationStateImpl{}))>;

StateImpl state_impl(const asio::cancellation_state& state) noexcept {
    return state.*state_impl_member(CancellationStateImpl{});
}

// The mark a deadline leaves in the state it cancelled. A parent's own
// cancellation is filtered to terminal, so the two stay apart: the deadline
// takes its mark off again when its run ends, a parent's stays.
constexpr auto deadline_mark = asio::cancellation_type::total;

}  // namespace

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

asio::awaitable<void> sleep(Duration duration) { co_await sleep_until(saturating_add(Clock::now(), duration)); }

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


using detail::deadline_mark;
using detail::state_impl;
using detail::StateImpl;

struct Deadline::Core {
    std::optional<asio::steady_timer> timer;
    Instant due = Instant::max();       // the deadline of the run going on; max: none
    Instant timer_at = Instant::max();  // when the timer's wait ends; max: it does not wait
    std::uint64_t generation = 0;       // of the timer's latest wait
    StateImpl target = nullptr;         // the cancellation state of the running coroutine
    bool expired = false;               // it cancelled the run going on (listed in ExpiredDeadlines)
    Core* next_expired = nullptr;

    ~Core();
};

namespace {

// The deadlines that cancelled a run still going on, over every worker: rare,
// so one lock does. Made once and never destroyed, since a coroutine frame may
// be destroyed late in the process's life.
struct ExpiredDeadlines {
    std::mutex mutex;
    Deadline::Core* first = nullptr;

    static ExpiredDeadlines& get() {
        static auto* list = new ExpiredDeadlines();
        return *list;
    }
    void add(Deadline::Core& core) {
        std::lock_guard lock(mutex);
        core.next_expired = first;
        first = &core;
    }
    // Takes `core` off; true when another listed deadline cancelled the same
    // coroutine (an enclosing run), whose mark must stay.
    bool remove(Deadline::Core& core) {
        std::lock_guard lock(mutex);
        bool shared = false;
        for (Deadline::Core** link = &first; *link != nullptr;) {
            if (*link == &core) {
                *link = core.next_expired;
                continue;
            }
            shared = shared || (*link)->target == core.target;
            link = &(*link)->next_expired;
        }
        core.next_expired = nullptr;
        return shared;
    }
};

void wait_timer(const std::shared_ptr<Deadline::Core>& core, Instant at);

void expire(Deadline::Core& core) {
    core.expired = true;
    ExpiredDeadlines::get().add(core);
    core.target->cancelled_ |= deadline_mark;
    core.target->signal_.emit(asio::cancellation_type::terminal);
}

void on_timer(const std::weak_ptr<Deadline::Core>& weak, std::uint64_t generation, boost::system::error_code ec) {
    if (ec) {
        return;  // moved or destroyed: a later wait, if any, carries on
    }
    auto core = weak.lock();
    if (!core || generation != core->generation) {
        return;
    }
    core->timer_at = Instant::max();
    if (core->due == Instant::max() || core->expired) {
        return;  // no run: the timer rests
    }
    if (Clock::now() < core->due) {
        wait_timer(core, core->due);  // the deadline moved later since: the rest
        return;
    }
    expire(*core);
}

void wait_timer(const std::shared_ptr<Deadline::Core>& core, Instant at) {
    core->timer->expires_at(at);
    core->timer_at = at;
    const std::uint64_t generation = ++core->generation;
    core->timer->async_wait([weak = std::weak_ptr<Deadline::Core>(core), generation](boost::system::error_code ec) {
        on_timer(weak, generation, ec);
    });
}

}  // namespace

Deadline::Core::~Core() {
    if (expired) {
        ExpiredDeadlines::get().remove(*this);
    }
}

Deadline::Deadline() : core_(detail::make_recycled<Core>()) {}

Deadline::~Deadline() = default;

bool Deadline::timer_pending() const noexcept { return core_->timer_at != Instant::max(); }

bool Deadline::arm(Instant deadline, const asio::cancellation_state& state, const asio::any_io_executor& executor) {
    Core& core = *core_;
    StateImpl target = state_impl(state);
    if (target == nullptr || core.target != nullptr) {
        return false;
    }
    if (!core.timer) {
        core.timer.emplace(executor);
    }
    core.target = target;
    core.due = deadline;
    core.expired = false;
    if (deadline < core.timer_at) {
        wait_timer(core_, deadline);
    }
    return true;
}

bool Deadline::disarm(bool resumed) noexcept {
    Core& core = *core_;
    const bool expired = core.expired;
    if (expired) {
        // A deadline further out that also cancelled this coroutine keeps the mark.
        const bool still_marked = ExpiredDeadlines::get().remove(core);
        if (resumed && !still_marked) {
            core.target->cancelled_ &= ~deadline_mark;
        }
    }
    core.target = nullptr;
    core.due = Instant::max();
    core.expired = false;
    return expired;
}

}  // namespace runtime
