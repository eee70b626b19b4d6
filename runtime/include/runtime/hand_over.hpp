#pragma once
// Handing a waiting task over to the worker that wakes it.
//
// A task that waits for something another worker hands it (a pooled
// connection that the other worker's task just gave back) would otherwise
// wait for its own worker to wake, which on a busy machine costs far more
// than the work it then does. In such a wait the task may move instead:
//
//   // the waiter: its own handle, as a source of the select
//   auto ready = co_await runtime::select(reply, limit, runtime::MoveOnWake(own_task));
//
//   // the waker, on a worker: tasks its wake-ups find parked in such a
//   // wait resume on this worker, and stay on it
//   { runtime::WakeHere here; sender.send(std::move(value)); }
//
// The moved task runs on the waking worker from the wait's end on: its
// executor is that worker's, so what it makes from then on (sockets, timers,
// selects) lives there, its abort and the runtime's shutdown reach it
// there, and a join of it works as before. What it made before keeps its
// loop: it moves its sockets itself (connection::adopt_stream) and makes no
// such wait inside a `Deadline` run, whose timer stays behind. A wake from a
// thread that is no worker, from the task's own worker, from another
// runtime's, or once shutdown began, resumes the task where it was; so do
// the cancellation of the wait and every wake outside a `WakeHere`.
//
// Tasks that move where they are woken gather on the workers that wake the
// others, and a worker left without such tasks never gets one back: left
// alone, a steady load ends up on a few workers. A task between two waits
// goes back with `move_back`:
//
//   // the task, its home the worker it started on
//   if (co_await runtime::move_back(own_task, home, slack)) { /* adopt its sockets */ }

#include <memory>
#include <optional>
#include <variant>

#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace runtime {

// A select source that is never ready: while the select waits, the worker
// that wakes it inside a `WakeHere` takes `own_task` (the selecting task's
// own handle) over. An empty handle allows nothing.
class MoveOnWake {
public:
    explicit MoveOnWake(const AbortHandle& own_task) : task_(own_task.core_) {}

    std::optional<std::monostate> poll_select(const SelectContext&) { return std::nullopt; }
    void watch_select(const SelectContext& ctx);
    void unwatch_select(const SelectContext& ctx);

private:
    std::shared_ptr<detail::TaskCore> task_;
};

// While one lives on a worker's thread, the wake-ups it gives take the tasks
// parked in a MoveOnWake wait over to this worker. Nests.
class WakeHere {
public:
    WakeHere() noexcept;
    ~WakeHere();
    WakeHere(const WakeHere&) = delete;
    WakeHere& operator=(const WakeHere&) = delete;

private:
    bool previous_;
};

// Moves the calling task (`own_task` is its own handle) to the worker of
// index `home` when its current worker holds more than `slack` tasks more
// than that one; true when it moved. The task resumes on `home`'s thread
// (after that worker picks it up), with what it makes from then on living
// there, as after a take-over. Nothing happens (false) outside a worker of
// the runtime, for an unknown index, on `home` itself or when the workers
// are that even (all without suspending the task), or once shutdown began.
boost::asio::awaitable<bool> move_back(AbortHandle own_task, std::size_t home, std::size_t slack);

}  // namespace runtime
