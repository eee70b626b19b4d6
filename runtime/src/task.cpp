#include <cstdio>
#include <cstdlib>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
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

void TaskCore::set_exec(std::shared_ptr<Exec> exec) { exec_ = std::move(exec); }

void TaskCore::release_exec() {
    std::shared_ptr<Exec> released;
    std::lock_guard lock(mutex_);
    released = std::move(exec_);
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
    std::shared_ptr<Exec> exec;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || !exec_) {
            return;
        }
        exec = exec_;
    }
    if (exec->abort_requested.exchange(true)) {
        return;
    }
    // The signal belongs to the task's worker; a task that has not started
    // yet sees the flag when it does.
    asio::post(exec->worker->io.get_executor(), [self = shared_from_this(), exec] {
        if (exec->started && !exec->done) {
            exec->signal.emit(asio::cancellation_type::terminal);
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

void end_task(TaskCore& core) noexcept { core.exec()->done = true; }

void fail_task(TaskCore& core, std::exception_ptr failure) {
    core.complete_error(failure_error(*core.exec(), std::move(failure)));
}

void launch(Runtime& runtime, const std::shared_ptr<TaskCore>& core, asio::awaitable<void> body, bool balanced) {
    Runtime::Impl& impl = runtime.impl();
    Worker& worker = impl.placement(balanced);
    auto exec = make_recycled<TaskCore::Exec>(&worker, &impl);
    core->set_exec(exec);
    if (!impl.register_task(*exec, core)) {
        // Refused: the task keeps nothing of the runtime, so that its handles
        // may outlive it.
        core->release_exec();
        core->complete_error(JoinError::cancelled());
        return;
    }
    auto executor = worker.io.get_executor();
    auto slot = exec->signal.slot();
    // Called as the coroutine's last step, on its worker: nothing touches
    // the cancellation state any more, so the handler asio keeps in the
    // signal goes now (into this thread's recycled blocks). The worker lets
    // the rest go in a later turn, once the coroutine is gone; only then is
    // the task off the registry, so shutdown never leaves a handle holding a
    // worker of a destroyed runtime.
    auto on_end = [exec = std::move(exec)](std::exception_ptr) mutable {
        exec->signal.slot().clear();
        Worker* worker = exec->worker;
        worker->ended.push_back(std::move(exec));
        worker->schedule_follow_up();
    };
    asio::co_spawn(executor, std::move(body), asio::bind_cancellation_slot(slot, std::move(on_end)));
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
