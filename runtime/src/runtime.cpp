#include "runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>

#include "logging/logger.hpp"
#include "runtime_impl.hpp"

namespace runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {

CurrentRuntimeScope::CurrentRuntimeScope(Runtime* runtime) noexcept : previous_(current_runtime) {
    current_runtime = runtime;
}

CurrentRuntimeScope::~CurrentRuntimeScope() { current_runtime = previous_; }

bool BlockingPool::submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return false;  // `job` goes out of scope unrun, which reports it cancelled
    }
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < max_threads) {
        ++threads_;
        try {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
            return true;
        } catch (const std::system_error&) {
            --threads_;  // the queued job waits for a thread that exists
        }
    }
    wake_.notify_one();
    return true;
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            continue;
        }
        if (closed_) {
            break;
        }
        ++idle_;
        const bool woken = wake_.wait_for(lock, keep_alive, [this] { return !queue_.empty() || closed_; });
        --idle_;
        if (!woken) {
            break;
        }
    }
    --threads_;
    all_gone_.notify_all();
}

void BlockingPool::shutdown(std::chrono::steady_clock::time_point deadline) {
    std::deque<std::move_only_function<void()>> unstarted;
    std::unique_lock lock(mutex_);
    closed_ = true;
    unstarted.swap(queue_);
    wake_.notify_all();
    lock.unlock();
    unstarted.clear();  // reports them cancelled
    lock.lock();
    if (!all_gone_.wait_until(lock, deadline, [this] { return threads_ == 0; })) {
        TYRN_LOG_DEBUG("runtime", "Leaving {} blocking threads to finish on their own", threads_);
    }
}

}  // namespace detail

Runtime::Impl::Impl(std::size_t workers) : work(boost::asio::make_work_guard(io)), worker_count(workers) {}

bool Runtime::Impl::register_task(const std::shared_ptr<detail::TaskCore>& core) {
    std::lock_guard lock(tasks_mutex);
    if (shutting_down) {
        return false;
    }
    tasks.emplace(core.get(), core);
    return true;
}

void Runtime::Impl::unregister_task(detail::TaskCore* core) {
    std::lock_guard lock(tasks_mutex);
    tasks.erase(core);
    if (tasks.empty()) {
        tasks_gone.notify_all();
    }
}

Runtime::Runtime(std::size_t worker_threads)
    : impl_(std::make_unique<Impl>(worker_threads == 0 ? 1 : worker_threads)) {
    impl_->workers.reserve(impl_->worker_count);
    for (std::size_t i = 0; i < impl_->worker_count; ++i) {
        impl_->workers.emplace_back([this] {
            detail::CurrentRuntimeScope scope(this);
            for (;;) {
                try {
                    impl_->io.run();
                    return;
                } catch (const std::exception& e) {
                    TYRN_LOG_ERROR("runtime", "A handler failed: {}", e.what());
                } catch (...) {
                    TYRN_LOG_ERROR("runtime", "A handler failed");
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(default_shutdown_limit); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->worker_count; }

boost::asio::io_context& Runtime::io_context() noexcept { return impl_->io; }

Runtime* Runtime::current() noexcept { return current_runtime; }

void Runtime::shutdown(std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::shared_ptr<detail::TaskCore>> live;
    {
        std::lock_guard lock(impl_->tasks_mutex);
        if (impl_->shutting_down) {
            return;
        }
        impl_->shutting_down = true;
        for (auto& [_, weak] : impl_->tasks) {
            if (auto core = weak.lock()) live.push_back(std::move(core));
        }
    }
    for (auto& core : live) {
        core->abort();
    }
    live.clear();
    {
        std::unique_lock lock(impl_->tasks_mutex);
        impl_->tasks_gone.wait_until(lock, deadline, [this] { return impl_->tasks.empty(); });
    }
    impl_->work.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers) {
        worker.join();
    }
    impl_->workers.clear();
    // Tasks that never got to run again end as cancelled, for their joiners.
    {
        std::lock_guard lock(impl_->tasks_mutex);
        for (auto& [_, weak] : impl_->tasks) {
            if (auto core = weak.lock()) live.push_back(std::move(core));
        }
        impl_->tasks.clear();
    }
    for (auto& core : live) {
        core->complete_error(JoinError::cancelled());
        core->release_exec();
    }
    live.clear();
    impl_->blocking->shutdown(deadline);
}

}  // namespace runtime
