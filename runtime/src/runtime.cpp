#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "logging/logger.hpp"
#include "runtime_impl.hpp"

namespace runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local detail::Worker* current_worker_ptr = nullptr;
}  // namespace

namespace detail {

CurrentRuntimeScope::CurrentRuntimeScope(Runtime* runtime) noexcept : previous_(current_runtime) {
    current_runtime = runtime;
}

CurrentRuntimeScope::~CurrentRuntimeScope() { current_runtime = previous_; }

Worker* current_worker() noexcept { return current_worker_ptr; }

WorkerScope::WorkerScope(Worker* worker) noexcept { current_worker_ptr = worker; }
WorkerScope::~WorkerScope() { current_worker_ptr = nullptr; }

namespace {

// Runs one wake-up of a batch; a failure stays with its own task.
void run_wake(std::move_only_function<void()>& wake) noexcept {
    try {
        wake();
    } catch (const std::exception& e) {
        TYRN_LOG_ERROR("runtime", "A handler failed: {}", e.what());
    } catch (...) {
        TYRN_LOG_ERROR("runtime", "A handler failed");
    }
}

// Runs a batch of wake-ups in order.
void run_wakes(std::vector<std::move_only_function<void()>>& batch) noexcept {
    for (auto& wake : batch) {
        run_wake(wake);
    }
}

// A thread outside every runtime (the signal thread, a blocking job) may
// wake a task while the task's runtime ends: its post would run into a loop
// that is being destroyed. Such posts hold this lock shared, and a runtime
// that ends takes it to move its loops to the ended ones.
struct OutsidePosts {
    std::shared_mutex mutex;
    std::unordered_set<const boost::asio::io_context*> ended;  // loops of ended runtimes
    // Wake-ups for ended loops, kept (not run, not destroyed) for the process's life.
    std::mutex abandoned_mutex;
    std::vector<std::move_only_function<void()>> abandoned;
};

OutsidePosts& outside_posts() {
    static auto* posts = new OutsidePosts();  // never destroyed: threads may post at exit
    return *posts;
}

void post_from_outside(const boost::asio::io_context& loop, const boost::asio::any_io_executor& executor,
                       std::move_only_function<void()> wake) {
    auto& posts = outside_posts();
    std::shared_lock lock(posts.mutex);
    if (posts.ended.contains(&loop)) {
        // Neither run nor destroyed: destroying a suspended coroutine posts
        // to its executor, which is gone. Only a runtime's end leaves these.
        std::lock_guard keep(posts.abandoned_mutex);
        posts.abandoned.push_back(std::move(wake));
        return;
    }
    boost::asio::post(executor, std::move(wake));
}

}  // namespace

void post_wake(const boost::asio::any_io_executor& executor, std::move_only_function<void()> wake) {
    Worker* own = current_worker();
    const auto* loop = executor.target<boost::asio::io_context::executor_type>();
    if (own == nullptr && loop != nullptr) {
        post_from_outside(loop->context(), executor, std::move(wake));
        return;
    }
    if (own == nullptr || loop == nullptr || &loop->context() == &own->io) {
        boost::asio::post(executor, std::move(wake));
        return;
    }
    // Only the workers of our own runtime: another runtime may be gone by
    // the time the outbox is posted.
    const auto& workers = own->runtime->workers;
    auto target = std::find_if(workers.begin(), workers.end(),
                               [&](const auto& worker) { return &worker->io == &loop->context(); });
    if (target == workers.end()) {
        boost::asio::post(executor, std::move(wake));
        return;
    }
    own->outbox.resize(workers.size());
    const std::size_t index = (*target)->index;
    own->outbox[index].push_back(std::move(wake));
    ++own->outbox_pending;
    // A long burst goes at once: the follow-up waits behind every handler
    // queued here, and the woken tasks should not wait that long (a sender
    // woken for a freed slot holds that slot until it runs). Waking the
    // sleeping workers among the targets costs this thread one wake-up
    // (see post_outbox).
    if (own->outbox_pending >= Worker::outbox_limit) {
        own->post_outbox();
    } else {
        own->schedule_follow_up();
    }
}

void Worker::schedule_follow_up() {
    if (!follow_up_posted) {
        follow_up_posted = true;
        boost::asio::post(io, [this] { follow_up(); });
    }
}

void Worker::follow_up() {
    follow_up_posted = false;
    post_outbox();
}

// Wake-ups for sleeping workers cost this thread a system call each, and an
// actor that answers requesters all over the runtime would spend most of its
// time in them. So when more than `direct_wakes` of the targets sleep, only
// the first is woken from here: the others' wake-ups are parked with them,
// and the first one's thread wakes them before it runs its own. A few are
// woken directly, since a parked wake-up waits for a second wake-up in turn
// (a ping-pong between neighbouring workers would halve its rate).
void Worker::post_outbox() {
    sleeping.clear();
    // The scan starts one worker further each time, so that the waking
    // falls on each sleeping worker in turn.
    const std::size_t count = outbox.size();
    const std::size_t first = count == 0 ? 0 : waker_turn++ % count;
    for (std::size_t step = 0; step < count && outbox_pending > 0; ++step) {
        const std::size_t i = (first + step) % count;
        if (outbox[i].empty()) {
            continue;
        }
        if (runtime->workers[i]->asleep.load(std::memory_order_relaxed)) {
            sleeping.push_back(i);
        } else {
            post_outbox_to(i);
        }
    }
    if (sleeping.size() <= direct_wakes) {
        for (const std::size_t i : sleeping) {
            post_outbox_to(i);
        }
        return;
    }
    std::vector<Worker*> to_wake;
    to_wake.reserve(sleeping.size() - 1);
    for (std::size_t k = 1; k < sleeping.size(); ++k) {
        park_outbox_to(sleeping[k]);
        to_wake.push_back(runtime->workers[sleeping[k]].get());
    }
    Worker& waker = *runtime->workers[sleeping.front()];
    boost::asio::post(waker.io, [batch = take_outbox(waker.index), to_wake = std::move(to_wake)]() mutable {
        for (Worker* target : to_wake) {
            boost::asio::post(target->io, [target] { target->run_parked(); });
        }
        run_wakes(batch);
    });
}

std::vector<std::move_only_function<void()>> Worker::take_outbox(std::size_t index) {
    auto batch = std::move(outbox[index]);
    outbox[index].clear();
    outbox_pending -= batch.size();
    return batch;
}

void Worker::park_outbox_to(std::size_t index) {
    auto batch = take_outbox(index);
    Worker& target = *runtime->workers[index];
    std::lock_guard lock(target.parked_mutex);
    for (auto& wake : batch) {
        target.parked.push_back(std::move(wake));
    }
}

void Worker::run_parked() {
    std::vector<std::move_only_function<void()>> batch;
    {
        std::lock_guard lock(parked_mutex);
        batch.swap(parked);
    }
    run_wakes(batch);
}

void Worker::post_outbox_to(std::size_t index) {
    if (outbox[index].empty()) {
        return;
    }
    auto batch = take_outbox(index);
    auto& target = runtime->workers[index]->io;
    if (batch.size() == 1) {
        boost::asio::post(target, std::move(batch.front()));
    } else {
        boost::asio::post(target, [batch = std::move(batch)]() mutable { run_wakes(batch); });
    }
}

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

Runtime::Impl::Impl(std::size_t count) : poll_slots(detail::PollSlots::limit_for(count)) {
    workers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<detail::Worker>(this, i));
    }
    // A new loop may sit where an ended one was.
    auto& posts = detail::outside_posts();
    std::unique_lock lock(posts.mutex);
    for (const auto& worker : workers) {
        posts.ended.erase(&worker->io);
    }
}

Runtime::Impl::~Impl() {
    auto& posts = detail::outside_posts();
    std::unique_lock lock(posts.mutex);
    for (const auto& worker : workers) {
        posts.ended.insert(&worker->io);
    }
}

detail::Worker& Runtime::Impl::placement(bool spread) noexcept {
    detail::Worker* own = detail::current_worker();
    if (!spread && own != nullptr && own->runtime == this) {
        return *own;
    }
    const std::size_t turn = next_worker.fetch_add(1, std::memory_order_relaxed);
    return *workers[turn % workers.size()];
}

bool Runtime::Impl::register_task(detail::TaskCore::Exec& exec, const std::shared_ptr<detail::TaskCore>& core) {
    detail::Worker& worker = *exec.worker;
    std::lock_guard lock(worker.registry_mutex);
    if (worker.closed) {
        return false;
    }
    exec.core = core;
    exec.prev = nullptr;
    exec.next = worker.registry;
    if (worker.registry != nullptr) {
        worker.registry->prev = &exec;
    }
    worker.registry = &exec;
    worker.task_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

namespace {

// Takes a task off its worker's registry; the caller holds the registry lock.
void unlink_task_locked(detail::Worker& worker, detail::TaskCore::Exec& exec) {
    if (exec.prev != nullptr) {
        exec.prev->next = exec.next;
    } else {
        worker.registry = exec.next;
    }
    if (exec.next != nullptr) {
        exec.next->prev = exec.prev;
    }
    exec.prev = exec.next = nullptr;
    worker.task_count.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void Runtime::Impl::unregister_task(detail::TaskCore::Exec& exec) {
    detail::Worker& worker = *exec.worker;
    {
        std::lock_guard lock(worker.registry_mutex);
        if (exec.prev == nullptr && worker.registry != &exec) {
            return;  // already taken off by shutdown
        }
        unlink_task_locked(worker, exec);
    }
    // Seen through the registry lock, which the shutdown takes to count.
    if (shutting_down.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(shutdown_mutex);
        tasks_gone.notify_all();
    }
}

bool Runtime::Impl::rehome_task(detail::TaskCore::Exec& exec, detail::Worker& to) {
    detail::Worker& from = *exec.worker;
    // Two registries, always taken in the order of their workers.
    detail::Worker& first = from.index < to.index ? from : to;
    detail::Worker& second = from.index < to.index ? to : from;
    std::lock_guard first_lock(first.registry_mutex);
    std::lock_guard second_lock(second.registry_mutex);
    if (from.closed || to.closed || (exec.prev == nullptr && from.registry != &exec)) {
        return false;
    }
    unlink_task_locked(from, exec);
    exec.next = to.registry;
    if (to.registry != nullptr) {
        to.registry->prev = &exec;
    }
    to.registry = &exec;
    to.task_count.fetch_add(1, std::memory_order_relaxed);
    exec.worker = &to;
    return true;
}

std::size_t Runtime::Impl::live_task_count() {
    std::size_t count = 0;
    for (auto& worker : workers) {
        std::lock_guard lock(worker->registry_mutex);
        count += worker->task_count.load(std::memory_order_relaxed);
    }
    return count;
}

namespace {

void run_worker(Runtime* runtime, detail::Worker* worker);

}  // namespace

Runtime::Runtime(std::size_t worker_threads) : impl_(std::make_unique<Impl>(worker_threads == 0 ? 1 : worker_threads)) {
    std::size_t started = 0;
    try {
        for (auto& worker : impl_->workers) {
            worker->thread = std::thread(run_worker, this, worker.get());
            ++started;
        }
    } catch (...) {
        // Stop the workers that did start before reporting the failure:
        // destroying a running thread would end the process.
        for (std::size_t i = 0; i < started; ++i) {
            impl_->workers[i]->work.reset();
            impl_->workers[i]->io.stop();
            impl_->workers[i]->thread.join();
        }
        throw;
    }
}

Runtime::~Runtime() { shutdown(default_shutdown_limit); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->workers.size(); }

boost::asio::io_context& Runtime::io_context() noexcept { return impl_->workers.front()->io; }

Runtime* Runtime::current() noexcept { return current_runtime; }

std::optional<std::size_t> Runtime::current_worker_index() noexcept {
    detail::Worker* worker = detail::current_worker();
    if (worker == nullptr) {
        return std::nullopt;
    }
    return worker->index;
}

void Runtime::shutdown(std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::lock_guard lock(impl_->shutdown_mutex);
        if (impl_->shut_down) {
            return;
        }
        impl_->shut_down = true;
        impl_->shutting_down.store(true, std::memory_order_seq_cst);
    }
    auto collect = [this](bool unlink) {
        std::vector<std::shared_ptr<detail::TaskCore>> live;
        for (auto& worker : impl_->workers) {
            std::lock_guard lock(worker->registry_mutex);
            worker->closed = true;
            for (auto* exec = worker->registry; exec != nullptr;) {
                auto* next = exec->next;
                if (auto core = exec->core.lock()) live.push_back(std::move(core));
                if (unlink) {
                    exec->prev = exec->next = nullptr;
                }
                exec = next;
            }
            if (unlink) {
                worker->registry = nullptr;
                worker->task_count.store(0, std::memory_order_relaxed);
            }
        }
        return live;
    };
    for (auto& core : collect(false)) {
        core->abort();
    }
    {
        std::unique_lock lock(impl_->shutdown_mutex);
        impl_->tasks_gone.wait_until(lock, deadline, [this] { return impl_->live_task_count() == 0; });
    }
    for (auto& worker : impl_->workers) {
        worker->work.reset();
        worker->io.stop();
    }
    for (auto& worker : impl_->workers) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    // Tasks that never got to run again end as cancelled, for their joiners.
    for (auto& core : collect(true)) {
        core->complete_error(JoinError::cancelled());
        core->release_exec();
    }
    impl_->blocking->shutdown(deadline);
}

namespace {

using Clock = std::chrono::steady_clock;

// Polls `io` for at most `length`; true when a poll ran a handler.
// `preempted` is set when one poll took so long that the thread must have
// lost its core, which ends the poll.
bool poll_for(boost::asio::io_context& io, std::chrono::nanoseconds length, bool& preempted) {
    auto last = Clock::now();
    for (const auto until = last + length; last < until;) {
        if (io.poll() > 0) {
            return true;
        }
        const auto now = Clock::now();
        if (now - last > detail::IdlePoll::preempted_after) {
            preempted = true;
            return false;
        }
        last = now;
    }
    return false;
}

// Runs the loop until it is stopped or runs out of work, as run() does. A
// poll() runs every handler that is ready, and those they post, within one
// call, which keeps asio's per-call cache of recycled blocks for all of them.
// Out of handlers, the worker polls a while first when its policy says that
// pays (see idle_poll.hpp), then sleeps in the kernel.
void serve(detail::Worker& worker) {
    auto& io = worker.io;
    while (!io.stopped()) {
        if (io.poll() > 0) {
            continue;
        }
        const auto idle_since = Clock::now();
        const auto length = worker.idle_poll.poll_length();
        bool preempted = false;
        if (length > std::chrono::nanoseconds::zero() && worker.runtime->poll_slots.try_take()) {
            const bool woken = poll_for(io, length, preempted);
            worker.runtime->poll_slots.give_back();
            if (woken) {
                worker.idle_poll.ended(Clock::now() - idle_since, true, false);
                continue;
            }
        }
        worker.asleep.store(true, std::memory_order_relaxed);
        const bool ran = io.run_one() != 0;
        worker.asleep.store(false, std::memory_order_relaxed);
        if (!ran) {
            return;
        }
        worker.idle_poll.ended(Clock::now() - idle_since, false, preempted);
    }
}

void run_worker(Runtime* runtime, detail::Worker* worker) {
    detail::CurrentRuntimeScope scope(runtime);
    detail::WorkerScope on_worker(worker);
    for (;;) {
        try {
            serve(*worker);
            worker->follow_up();
            return;
        } catch (const std::exception& e) {
            TYRN_LOG_ERROR("runtime", "A handler failed: {}", e.what());
        } catch (...) {
            TYRN_LOG_ERROR("runtime", "A handler failed");
        }
    }
}

}  // namespace

}  // namespace runtime
