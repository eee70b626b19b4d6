// Handing a waiting task over to the worker that wakes it: the select source and the waker's scope.
#include "runtime/hand_over.hpp"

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

}  // namespace runtime
