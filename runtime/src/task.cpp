// Tasks: starting a task's coroutine on its worker, aborting it, and its join error.
#include <cstdio>
#include <cstdlib>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>

#include "runtime/blocking.hpp"
#include "runtime_impl.hpp"

namespace asio = boost::asio;

namespace runtime {

std::string JoinError::message() const {
    if (kind_ == Kind::Cancelled) {
        return "Task cancelled";
    }
    if (kind_ == Kind::AlreadyJoined) {
        return "Task already joined";
    }
    if (panic_message_) {
        return fmt::format("Task panicked: {}", *panic_message_);
    }
    return "Task panicked with a message unknown";
}

namespace detail {

TaskCore::TaskCore() = default;
TaskCore::~TaskCore() = default;

TaskCore::Exec& TaskCore::set_exec(Worker& worker) noexcept {
    own_exec_.worker = &worker;
    exec_ = &own_exec_;
    return own_exec_;
}

TaskCore::Exec* TaskCore::release_exec() {
    std::lock_guard lock(mutex_);
    return std::exchange(exec_, nullptr);
}

bool TaskCore::is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void TaskCore::watch(std::shared_ptr<Doorbell> bell) {
    std::lock_guard lock(mutex_);
    wakers_.add(std::move(bell));
}

void TaskCore::unwatch(const Doorbell* bell) {
    std::lock_guard lock(mutex_);
    wakers_.remove(bell);
}

void TaskCore::abort() {
    Worker* worker = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || exec_ == nullptr) {
            return;
        }
        worker = exec_->worker;
    }
    if (own_exec_.abort_requested.exchange(true)) {
        return;
    }
    // The signal belongs to the task's worker; a task that has not started
    // yet sees the flag when it does. From outside the runtime, the runtime
    // may end between the look above and this post: post_wake then lets the
    // post go instead of touching the ended loop.
    post_wake(worker->io.get_executor(), [self = shared_from_this()] {
        Exec& exec = self->own_exec_;
        if (exec.started && !exec.done) {
            exec.signal.emit(asio::cancellation_type::terminal);
        }
    });
}

std::optional<std::string> current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

bool begin_task(TaskCore& core) noexcept {
    TaskCore::Exec& exec = *core.exec();
    exec.started = true;
    return !exec.abort_requested.load();
}

namespace {

JoinError failure_error(const TaskCore::Exec& exec, std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted && exec.abort_requested.load()) {
            return JoinError::cancelled();
        }
        return JoinError::panicked(std::string(e.what()));
    } catch (...) {
        return JoinError::panicked(current_exception_message());
    }
}

}  // namespace

void fail_task(TaskCore& core, std::exception_ptr failure) {
    core.complete_error(failure_error(*core.exec(), std::move(failure)));
}

void end_task(TaskCore& core) noexcept {
    TaskCore::Exec& exec = *core.release_exec();
    exec.done = true;
    // The handler asio keeps in the signal (the coroutine's cancellation
    // state) goes now, into this thread's recycled blocks, for the next task.
    exec.signal.slot().clear();
    exec.worker->runtime->unregister_task(exec);
}

namespace {

// The awaitable thread below is built as this asio's co_spawn builds its
// own (boost/asio/impl/co_spawn.hpp); a newer asio may differ.
static_assert(BOOST_VERSION / 100 == 1081, "check start() against co_spawn of this Boost");

// Runs the task's coroutine on its worker until it first suspends, as the
// bottom of a new awaitable thread (as co_spawn's would be) cancelled by the
// task's signal.
void start(TaskCore::Exec& exec, TaskEntry body) {
    auto slot = exec.signal.slot();
    asio::detail::awaitable_thread<asio::any_io_executor> thread(std::move(body), exec.worker->io.get_executor(), slot,
                                                                 asio::cancellation_state(slot));
    thread.launch();
}

}  // namespace

void launch(Runtime& runtime, const std::shared_ptr<TaskCore>& core, TaskEntry body, bool balanced) {
    Runtime::Impl& impl = runtime.impl();
    Worker& worker = impl.placement(balanced);
    TaskCore::Exec& exec = core->set_exec(worker);
    if (!impl.register_task(exec, core)) {
        // Refused: the task keeps nothing of the runtime, so that its handles
        // may outlive it.
        core->release_exec();
        core->complete_error(JoinError::cancelled());
        return;
    }
    if (current_worker() == &worker) {
        start(exec, std::move(body));
        return;
    }
    // Left unrun when the runtime ends first: the coroutine is then destroyed
    // with the handler, before it began, and shutdown reports it cancelled.
    // The coroutine holds the task, and with it `exec`.
    asio::post(worker.io, [&exec, body = std::move(body)]() mutable { start(exec, std::move(body)); });
}

Runtime& current_runtime_or_die() {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) {
        std::fputs("runtime: no runtime on this thread (spawn outside a worker or block_on)\n", stderr);
        std::abort();
    }
    return *runtime;
}

bool submit_blocking(std::move_only_function<void()> job) {
    return current_runtime_or_die().impl().blocking->submit(std::move(job));
}

}  // namespace detail

void send_wakeups_now() {
    if (detail::Worker* own = detail::current_worker()) {
        own->post_outbox();
    }
}

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace runtime
