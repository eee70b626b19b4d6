// Handing a waiting task over to the worker that wakes it: the select source and the waker's scope.
#include "runtime/hand_over.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime_impl.hpp"

namespace runtime {

namespace {
thread_local bool wake_here = false;
}  // namespace

namespace detail {
bool waking_here() noexcept { return wake_here; }
}  // namespace detail

void MoveOnWake::watch_select(const SelectContext& ctx) {
    if (task_) {
        ctx.bell->allow_move(task_);
    }
}

void MoveOnWake::unwatch_select(const SelectContext& ctx) {
    if (task_) {
        ctx.bell->allow_move(nullptr);
    }
}

WakeHere::WakeHere() noexcept : previous_(wake_here) { wake_here = true; }

WakeHere::~WakeHere() { wake_here = previous_; }

boost::asio::awaitable<bool> move_back(AbortHandle own_task, std::size_t home, std::size_t slack) {
    detail::Worker* here = detail::current_worker();
    std::shared_ptr<detail::TaskCore> core = own_task.core_;
    if (here == nullptr || core == nullptr || home >= here->runtime->workers.size()) {
        co_return false;
    }
    detail::Worker& to = *here->runtime->workers[home];
    // A look without the registry locks: counts a moment old weigh as well.
    if (&to == here ||
        here->task_count.load(std::memory_order_relaxed) <= to.task_count.load(std::memory_order_relaxed) + slack) {
        co_return false;
    }
    auto initiation = [here, &to, core](auto handler) {
        bool moved = false;
        if (detail::TaskCore::Exec* exec = core->exec()) {
            std::lock_guard own(exec->home_mutex);
            moved = exec->worker == here && here->runtime->rehome_task(*exec, to);
        }
        if (moved) {
            // From now on the coroutine's completions and its own posts go
            // to its home worker.
            detail::set_task_executor(*handler.entry_point(), to.io.get_executor());
        }
        boost::asio::post(moved ? to.io : here->io,
                          [handler = std::move(handler), moved]() mutable { std::move(handler)(moved); });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        initiation, boost::asio::use_awaitable);
}

}  // namespace runtime
