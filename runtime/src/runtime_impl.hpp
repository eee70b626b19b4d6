#pragma once
// The runtime's insides, shared by its source files: the workers (one
// io_context and one thread each), the blocking pool and the registry of live
// tasks that shutdown cancels.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"
#include "idle_poll.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {

// Threads for blocking sections: made on demand, kept while busy or for a
// while after, and left to finish alone when shutdown runs out of time.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
public:
    bool submit(std::move_only_function<void()> job);
    // Refuses new work and waits until `deadline` for the running work.
    void shutdown(std::chrono::steady_clock::time_point deadline);

private:
    void work();

    static constexpr std::size_t max_threads = 512;
    static constexpr std::chrono::seconds keep_alive{10};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_gone_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

}  // namespace detail

namespace detail {

// One worker: an event loop run by exactly one thread. The tasks pinned to it
// run there and nowhere else, so a task needs no strand; waking a task from
// another thread posts to this loop.
struct Worker {
    Worker(Runtime::Impl* rt, std::size_t i) : io(1), work(boost::asio::make_work_guard(io)), runtime(rt), index(i) {}

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    Runtime::Impl* runtime;
    std::size_t index;

    // Work left for a turn of this worker's own loop, after the handler
    // that made it: wake-ups for tasks of other workers, posted as one post
    // per worker (see post_wake). Touched by this worker's thread only;
    // declared after `io`, so that what is left goes before the loop.
    std::vector<std::vector<std::move_only_function<void()>>> outbox;  // by worker index
    std::size_t outbox_pending = 0;
    std::size_t waker_turn = 0;                     // where post_outbox starts looking for a sleeping worker
    std::vector<std::size_t> sleeping;              // post_outbox's list of sleeping targets, kept for its room
    static constexpr std::size_t direct_wakes = 2;  // sleeping targets woken from here at most
    bool follow_up_posted = false;

    static constexpr std::size_t outbox_limit = 64;  // wake-ups held at most

    // Whether to poll before sleeping (touched by this worker's thread only).
    IdlePoll idle_poll;

    // Set while the thread sleeps in the kernel, read by other workers as a
    // hint: waking a sleeping worker costs its waker a system call, so a
    // worker with wake-ups for several sleeping workers wakes one of them
    // and leaves the others' wake-ups parked here, for that one to wake.
    // A stale hint costs only a detour: every parked wake-up is followed by
    // a post that runs it.
    std::atomic<bool> asleep{false};
    SpinMutex parked_mutex;
    std::vector<std::move_only_function<void()>> parked;  // guarded by parked_mutex

    // Runs what is parked here (a post from the waking worker calls it).
    void run_parked();

    // Makes sure a turn of the loop does the work above.
    void schedule_follow_up();
    // Does it now.
    void follow_up();
    void post_outbox();
    // Takes what the outbox holds for the worker of that index.
    std::vector<std::move_only_function<void()>> take_outbox(std::size_t index);
    // Posts what the outbox holds for the worker of that index.
    void post_outbox_to(std::size_t index);
    // Parks what the outbox holds for that worker with the worker.
    void park_outbox_to(std::size_t index);

    // The tasks pinned here, for shutdown. Taken twice per task, nearly
    // always by this worker alone: a spin lock costs no call into the
    // futex mutex's code.
    SpinMutex registry_mutex;
    TaskCore::Exec* registry = nullptr;
    // The tasks registered here and not yet ended: written under the
    // registry lock, read without it to weigh a move (hand_over.hpp).
    std::atomic<std::size_t> task_count{0};
    bool closed = false;  // shutdown began: no task may start here
};

// The worker whose thread calls, or null on any other thread.
Worker* current_worker() noexcept;

// Runs `wake` on the loop of `executor`. From a worker, a wake-up for a
// task of another worker waits in the outbox until the current handler
// returns: a worker that wakes many tasks at once (an actor answering what
// queued up) posts once to each worker, which then sleeps and wakes once.
void post_wake(const boost::asio::any_io_executor& executor, std::move_only_function<void()> wake);

// Takes a task parked in a MoveOnWake wait over to the calling worker (its
// registration and the target of its abort move here); null when it stays
// where it is: the caller is no worker of its runtime, or its own, or
// shutdown began.
Worker* take_over(TaskCore& task) noexcept;
// Whether the calling thread is inside a WakeHere.
bool waking_here() noexcept;

// The bottom frame of a task's coroutine (TaskEntry), and its executor: the
// one its completions and posts go to.
using TaskFrame = boost::asio::detail::awaitable_frame<boost::asio::detail::awaitable_thread_entry_point,
                                                       boost::asio::any_io_executor>;
void set_task_executor(TaskFrame& frame, const boost::asio::any_io_executor& executor);

// Marks the calling thread as `worker`'s for the scope's life.
class WorkerScope {
public:
    explicit WorkerScope(Worker* worker) noexcept;
    ~WorkerScope();
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;
};

}  // namespace detail

struct Runtime::Impl {
    explicit Impl(std::size_t workers);
    // Wake-ups posted from outside the runtime after this are let go of.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The worker a new task goes to: the caller's own when it is a worker of
    // this runtime, otherwise the next in turn.
    detail::Worker& placement(bool spread) noexcept;

    // False once shutdown began: the task must not start.
    bool register_task(detail::TaskCore::Exec& exec, const std::shared_ptr<detail::TaskCore>& core);
    void unregister_task(detail::TaskCore::Exec& exec);
    // Moves the task's registration to `to` and makes it the task's worker;
    // false (nothing changed) once shutdown began or took it off. The caller
    // holds the task's home_mutex.
    bool rehome_task(detail::TaskCore::Exec& exec, detail::Worker& to);

    std::vector<std::unique_ptr<detail::Worker>> workers;
    std::atomic<std::size_t> next_worker{0};
    detail::PollSlots poll_slots;
    std::shared_ptr<detail::BlockingPool> blocking = std::make_shared<detail::BlockingPool>();

    // The tasks not yet ended, over every worker (each counts its own, so
    // that spawns on different workers share no counter).
    std::size_t live_task_count();

    std::atomic<bool> shutting_down{false};
    std::mutex shutdown_mutex;
    std::condition_variable tasks_gone;
    bool shut_down = false;  // guarded by shutdown_mutex
};

}  // namespace runtime
