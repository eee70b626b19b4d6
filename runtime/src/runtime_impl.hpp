#pragma once
// The runtime's insides, shared by its source files.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"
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

struct Runtime::Impl {
    explicit Impl(std::size_t workers);

    // False once shutdown began: the task must not start.
    bool register_task(const std::shared_ptr<detail::TaskCore>& core);
    void unregister_task(detail::TaskCore* core);

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::size_t worker_count;
    std::vector<std::thread> workers;
    std::shared_ptr<detail::BlockingPool> blocking = std::make_shared<detail::BlockingPool>();

    std::mutex tasks_mutex;
    std::condition_variable tasks_gone;
    std::unordered_map<detail::TaskCore*, std::weak_ptr<detail::TaskCore>> tasks;
    bool shutting_down = false;
};

struct detail::TaskCore::Exec {
    Exec(boost::asio::strand<boost::asio::io_context::executor_type> s, Runtime::Impl* rt)
        : strand(std::move(s)), runtime(rt) {}

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    Runtime::Impl* runtime;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> abort_requested{false};
    // Touched on the strand only.
    bool started = false;
    bool done = false;
};

}  // namespace runtime
