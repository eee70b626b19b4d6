#pragma once
// Tasks: coroutines spawned on the runtime, each on one worker at a time.
//
//   auto handle = runtime::spawn(serve(socket));           // current runtime
//   auto handle = runtime::spawn([&]() -> awaitable<int> {...});  // keeps the lambda alive
//   auto handle = runtime::spawn_balanced(serve(socket));  // the next worker in turn
//   errors::Result<int, runtime::JoinError> r = co_await handle.join();
//
// `spawn` from a task keeps the new task on the spawner's worker (cheap to
// start, to wake and to talk to); `spawn_balanced` spreads independent work,
// such as client sessions, over the workers. From a thread that is not a
// worker both take the next worker in turn.
//
// Dropping a JoinHandle detaches the task. `abort()` may be called from any
// thread; the task is cancelled at its next suspension point (asio
// per-operation cancellation, terminal), and its join gives "cancelled".
// An exception that escapes the task makes the join give "panicked" with the
// exception's what() (none when it was not a std::exception).

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "errors/error.hpp"
#include "runtime/detail/doorbell.hpp"
#include "runtime/detail/spin_mutex.hpp"
#include "runtime/select.hpp"

namespace runtime {

class Runtime;

namespace detail {
struct Worker;
}

// Why a task gave no value.
class JoinError final : public errors::Error {
public:
    // AlreadyJoined: the result was taken by an earlier join.
    enum class Kind { Cancelled, Panicked, AlreadyJoined };

    static JoinError cancelled() { return JoinError(Kind::Cancelled, std::nullopt); }
    static JoinError already_joined() { return JoinError(Kind::AlreadyJoined, std::nullopt); }
    static JoinError panicked(std::optional<std::string> panic_message) {
        return JoinError(Kind::Panicked, std::move(panic_message));
    }

    Kind kind() const noexcept { return kind_; }
    bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
    bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
    bool is_already_joined() const noexcept { return kind_ == Kind::AlreadyJoined; }
    // The escaped exception's what(); empty for a non-std::exception.
    const std::optional<std::string>& panic_message() const noexcept { return panic_message_; }

    // "Task cancelled", "Task panicked: {}", "Task panicked with a message
    // unknown" or "Task already joined".
    std::string message() const override;

private:
    JoinError(Kind kind, std::optional<std::string> panic_message)
        : kind_(kind), panic_message_(std::move(panic_message)) {}

    Kind kind_;
    std::optional<std::string> panic_message_;
};

namespace detail {

// The part of a task shared by its runner, its handles and the runtime.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    TaskCore();
    virtual ~TaskCore();
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;

    // Thread-safe; does nothing once finished, and nothing for blocking work.
    void abort();
    bool is_finished() const;

    void watch(std::shared_ptr<Doorbell> bell);
    void unwatch(const Doorbell* bell);

    // Ends the task without a value (runner side).
    virtual void complete_error(JoinError error) = 0;

    // The scheduling side of a spawned coroutine: the worker it is pinned to
    // and the signal that cancels it. Part of the task's own block (one
    // allocation per task); present from `set_exec` until `release_exec`,
    // linked into its worker's registry in between.
    struct Exec {
        // Set at the spawn; a task moved in a wait (hand_over.hpp) changes
        // it under `home_mutex`, on its new worker, before it runs there.
        Worker* worker = nullptr;
        SpinMutex home_mutex;
        boost::asio::cancellation_signal signal;
        std::atomic<bool> abort_requested{false};
        // Touched on the task's worker only.
        bool started = false;
        bool done = false;
        // The registry's links and the task, guarded by the worker's registry lock.
        Exec* prev = nullptr;
        Exec* next = nullptr;
        std::weak_ptr<TaskCore> core;
    };
    // Null for blocking work, and once the coroutine ended.
    Exec* exec() const noexcept { return exec_; }
    // Pins the task to `worker`; once.
    Exec& set_exec(Worker& worker) noexcept;
    // Lets go of the scheduling side (given back to the caller, whose it is
    // until the task is off the registry) once the coroutine ends, so that a
    // handle may outlive the runtime.
    Exec* release_exec();

protected:
    mutable SpinMutex mutex_;
    bool finished_ = false;
    WakerList wakers_;

private:
    static void deliver_abort(std::shared_ptr<TaskCore> self);

    Exec own_exec_;
    Exec* exec_ = nullptr;  // &own_exec_ or null: set before the task is shared, cleared under mutex_
};

template <typename T>
class TaskState final : public TaskCore {
public:
    void complete(errors::Result<T, JoinError> result) {
        Wakeups wake;
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        result_.emplace(std::move(result));
        finished_ = true;
        wakers_.collect(wake);
    }
    void complete_error(JoinError error) override { complete(std::unexpected(std::move(error))); }

    // The result when finished; AlreadyJoined once it was taken.
    std::optional<errors::Result<T, JoinError>> take() {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            return std::nullopt;
        }
        if (taken_) {
            return errors::Result<T, JoinError>(std::unexpected(JoinError::already_joined()));
        }
        taken_ = true;
        auto result = std::move(result_);
        result_.reset();
        return result;
    }

private:
    std::optional<errors::Result<T, JoinError>> result_;
    bool taken_ = false;
};

// A task's coroutine: the bottom frame of an asio awaitable thread of its
// own, started by `launch` without co_spawn. co_spawn would wrap it in a
// second coroutine with two work guards, a dispatch, a trailing post and a
// cancellation proxy, each an allocation or an executor copy per task.
using TaskEntry = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point>;

// Starts `body` on a worker of `runtime` (the caller's own unless `balanced`
// or the caller is no worker of it): at once when the caller is that worker,
// otherwise in a turn of its loop. Registers the task for shutdown.
void launch(Runtime& runtime, const std::shared_ptr<TaskCore>& core, TaskEntry body, bool balanced = false);
// The current runtime; ends the process with a message when there is none.
Runtime& current_runtime_or_die();

template <typename T>
struct awaitable_value;
template <typename T, typename E>
struct awaitable_value<boost::asio::awaitable<T, E>> {
    using type = T;
};

// The steps of a task's coroutine around its body, on its worker: `begin`
// is false when it was aborted before it started; `fail` ends it with what
// escaped its body; `end` is its last step: nothing may be emitted to it any
// more, and it leaves the registry and lets go of the scheduling side.
bool begin_task(TaskCore& core) noexcept;
void fail_task(TaskCore& core, std::exception_ptr failure);
void end_task(TaskCore& core) noexcept;

// A task's whole coroutine: the body is awaited in this frame.
template <typename T, typename F>
TaskEntry run_task(std::shared_ptr<TaskState<T>> state, F make_task) {
    if (!begin_task(*state)) {
        state->complete_error(JoinError::cancelled());
        end_task(*state);
        co_return;
    }
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await make_task();
            state->complete({});
        } else {
            state->complete(co_await make_task());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        fail_task(*state, std::move(failure));
    }
    end_task(*state);
}

// Hands over an awaitable once, as a task body.
template <typename T>
struct AwaitableBody {
    boost::asio::awaitable<T> task;
    boost::asio::awaitable<T> operator()() { return std::move(task); }
};

}  // namespace detail

// A copyable handle that can only abort the task.
class MoveOnWake;

class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

    // Thread-safe; cancels the task at its next suspension point.
    void abort() const {
        if (core_) core_->abort();
    }
    bool is_finished() const { return !core_ || core_->is_finished(); }

private:
    friend class MoveOnWake;
    friend boost::asio::awaitable<bool> move_back(AbortHandle, std::size_t, std::size_t);
    std::shared_ptr<detail::TaskCore> core_;
};

// The owner's handle on a task. Move-only; dropping it detaches the task.
// Also a select source giving Result<T, JoinError>.
template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    // Waits for the task's end; call once: a later call gives AlreadyJoined at
    // once. Cancelling the waiter does not cancel the task.
    boost::asio::awaitable<errors::Result<T, JoinError>> join() { return detail::wait_one(*this); }

    // The same for a thread outside the runtime (block_on, tests).
    errors::Result<T, JoinError> blocking_join() {
        auto bell = detail::make_recycled<detail::Doorbell>();
        state_->watch(bell);
        for (;;) {
            bell->reset();
            if (auto result = state_->take()) {
                state_->unwatch(bell.get());
                return std::move(*result);
            }
            bell->wait_blocking();
        }
    }

    void abort() const {
        if (state_) state_->abort();
    }
    AbortHandle abort_handle() const { return AbortHandle(state_); }
    bool is_finished() const { return state_ && state_->is_finished(); }
    bool valid() const noexcept { return state_ != nullptr; }

    std::optional<errors::Result<T, JoinError>> poll_select(const SelectContext&) { return state_->take(); }
    void watch_select(const SelectContext& ctx) { state_->watch(ctx.bell); }
    void unwatch_select(const SelectContext& ctx) { state_->unwatch(ctx.bell.get()); }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <typename T>
JoinHandle<T> spawn_with(Runtime& runtime, boost::asio::awaitable<T> task, bool balanced) {
    auto state = make_recycled<TaskState<T>>();
    AwaitableBody<T> body{std::move(task)};
    launch(runtime, state, run_task<T>(state, std::move(body)), balanced);
    return JoinHandle<T>(std::move(state));
}

template <typename F>
JoinHandle<typename awaitable_value<std::invoke_result_t<F&>>::type> spawn_callable_with(Runtime& runtime, F make_task,
                                                                                         bool balanced) {
    using T = typename awaitable_value<std::invoke_result_t<F&>>::type;
    auto state = make_recycled<TaskState<T>>();
    launch(runtime, state, run_task<T, F>(state, std::move(make_task)), balanced);
    return JoinHandle<T>(std::move(state));
}

}  // namespace detail

// Spawns a coroutine on `runtime`.
template <typename T>
JoinHandle<T> spawn(Runtime& runtime, boost::asio::awaitable<T> task) {
    return detail::spawn_with(runtime, std::move(task), false);
}

// Spawns `make_task()`; the callable (a lambda and its captures) lives as long
// as the task does.
template <typename F>
requires std::invocable<F&> JoinHandle<typename detail::awaitable_value<std::invoke_result_t<F&>>::type> spawn(
    Runtime& runtime, F make_task) {
    return detail::spawn_callable_with(runtime, std::move(make_task), false);
}

// The same on the next worker of `runtime` in turn, whoever calls.
template <typename T>
JoinHandle<T> spawn_balanced(Runtime& runtime, boost::asio::awaitable<T> task) {
    return detail::spawn_with(runtime, std::move(task), true);
}
template <typename F>
requires std::invocable<F&>
auto spawn_balanced(Runtime& runtime, F make_task) {
    return detail::spawn_callable_with(runtime, std::move(make_task), true);
}

// The same on the current runtime (the worker thread's, or block_on's).
template <typename T>
JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return spawn(detail::current_runtime_or_die(), std::move(task));
}
template <typename F>
requires std::invocable<F&>
auto spawn(F make_task) { return spawn(detail::current_runtime_or_die(), std::move(make_task)); }
template <typename T>
JoinHandle<T> spawn_balanced(boost::asio::awaitable<T> task) {
    return spawn_balanced(detail::current_runtime_or_die(), std::move(task));
}
template <typename F>
requires std::invocable<F&>
auto spawn_balanced(F make_task) { return spawn_balanced(detail::current_runtime_or_die(), std::move(make_task)); }

// Lets other work on the runtime run before the task goes on.
boost::asio::awaitable<void> yield_now();

// Posts now the wake-ups this worker holds for tasks of other workers, which
// otherwise wait until the current handler and those queued before the
// worker's follow-up have run. For a wake that hands over something the
// woken task must use at once (a backend another client waits for).
// Nothing off a worker.
void send_wakeups_now();

// Tasks owned together: dropping the set aborts every member. Also a select
// source giving std::optional<Result<T, JoinError>> (as join_next).
template <typename T>
class TaskSet {
public:
    TaskSet() = default;
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&& other) noexcept {
        abort_all();
        tasks_ = std::move(other.tasks_);
        return *this;
    }
    ~TaskSet() { abort_all(); }

    template <typename Task>
    AbortHandle spawn(Task&& task) {
        return add(runtime::spawn(std::forward<Task>(task)));
    }
    template <typename Task>
    AbortHandle spawn(Runtime& rt, Task&& task) {
        return add(runtime::spawn(rt, std::forward<Task>(task)));
    }
    template <typename Task>
    AbortHandle spawn_balanced(Task&& task) {
        return add(runtime::spawn_balanced(std::forward<Task>(task)));
    }

    // The result of the next member to finish (which leaves the set);
    // nullopt when the set is empty.
    boost::asio::awaitable<std::optional<errors::Result<T, JoinError>>> join_next() {
        co_return co_await detail::wait_one(*this);
    }

    void abort_all() {
        for (auto& task : tasks_) task.abort();
    }
    std::size_t size() const noexcept { return tasks_.size(); }
    bool empty() const noexcept { return tasks_.empty(); }

    std::optional<std::optional<errors::Result<T, JoinError>>> poll_select(const SelectContext& ctx) {
        if (tasks_.empty()) {
            return std::optional<errors::Result<T, JoinError>>();
        }
        for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
            if (auto result = it->poll_select(ctx)) {
                it->unwatch_select(ctx);
                tasks_.erase(it);
                return std::optional<errors::Result<T, JoinError>>(std::move(*result));
            }
        }
        return std::nullopt;
    }
    void watch_select(const SelectContext& ctx) {
        for (auto& task : tasks_) task.watch_select(ctx);
    }
    void unwatch_select(const SelectContext& ctx) {
        for (auto& task : tasks_) task.unwatch_select(ctx);
    }

private:
    AbortHandle add(JoinHandle<T> handle) {
        AbortHandle abort = handle.abort_handle();
        tasks_.push_back(std::move(handle));
        return abort;
    }

    std::vector<JoinHandle<T>> tasks_;
};

}  // namespace runtime
