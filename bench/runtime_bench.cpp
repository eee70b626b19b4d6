// The runtime's benchmark: each figure on 1, 4 and 15 workers beside the same
// work written on plain Boost.Asio with one io_context per thread, measured in
// the same run. Prints a Markdown table, then two references measured
// without the runtime (the checkout figure's lock on plain threads, and what
// a cache line's trip between two CPUs costs here); build it in Release.
//
//   build/release/bench/bench-runtime [seconds-per-figure [name-part [worker,counts]]]

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "async_fixed_arena/arena.hpp"
#include "connection/connect.hpp"
#include "connection/socket_options.hpp"
#include "protocol/message_kind.hpp"
#include "protocol/message_reader.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Seconds each figure is measured for. main() sets it before any figure starts its threads, which
// is why a plain double is enough.
double g_seconds = 1.0;

// Goes through a floating-point duration so that fractions work: 0.5 ends half a second from now.
// Each call counts from its own moment, so a figure takes the end once and shares it with its
// tasks.
Clock::time_point deadline() {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_seconds));
}

// Shortens a rate for the table: 2,345,678 becomes "2.35M", 45,600 becomes "46k" and 870 stays
// "870". The unit is picked before rounding, so 999,999 is shown as "1000k".
std::string shown(double value) {
    if (value >= 1e6) return fmt::format("{:.2f}M", value / 1e6);
    if (value >= 1e3) return fmt::format("{:.0f}k", value / 1e3);
    return fmt::format("{:.0f}", value);
}

// Reads the clock when called, so work finished after the deadline counts in both the operations
// and the time. Figures call it in their return statement, before their runtime or pool is
// destroyed, which keeps the shutdown out of the rate.
double per_second(std::uint64_t count, Clock::time_point start) {
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- plain asio: one io_context per thread -------------------------------

class AsioPool {
public:
    // Every context and its work guard exist before the first thread starts. The guard keeps run()
    // from returning while a context has nothing to do yet.
    explicit AsioPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            // The hint of 1 tells asio that a single thread will run this context.
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& io : contexts_) {
            // Binds to the io_context itself, not to the loop's unique_ptr variable. The heap
            // object keeps its address for as long as the pool lives.
            threads_.emplace_back([&io = *io] { io.run(); });
        }
    }
    ~AsioPool() { stop(); }
    // Can be called twice: asio_echo stops its pool early and the destructor then finds no guards
    // and no joinable threads. Dropping the guards alone would not do, since a pending accept or
    // timer also keeps run() going; the explicit stop() makes the joins return.
    void stop() {
        guards_.clear();
        for (auto& io : contexts_) io->stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    // Wraps round, so callers can pass any index: with 4 contexts, at(5) is context 1, and with
    // one context everything lands on it.
    asio::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }
    std::size_t size() const { return contexts_.size(); }

    // Runs one coroutine per `count` on the contexts in turn and waits for all.
    void run_all(std::size_t count, const std::function<awaitable<void>(std::size_t)>& body) {
        // The completion handlers reach these locals by reference from the context threads. The
        // wait at the end keeps them in place until the last coroutine has counted down.
        std::atomic<std::size_t> left = count;
        std::mutex mutex;
        std::condition_variable done;
        for (std::size_t i = 0; i < count; ++i) {
            // The coroutines use the captures stored inside `body`, so `body` must outlive them;
            // blocking here ensures that. The handler also runs when a coroutine ends by an
            // exception, so that one is counted as finished too.
            asio::co_spawn(at(i), body(i), [&](std::exception_ptr) {
                if (--left == 0) {
                    std::lock_guard lock(mutex);
                    done.notify_all();
                }
            });
        }
        std::unique_lock lock(mutex);
        // The predicate covers the case where every coroutine finished before this thread began to
        // wait.
        done.wait(lock, [&] { return left.load() == 0; });
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// The concurrent form is needed because sender and receiver can run on different contexts, and so
// on different threads.
template <typename Signature>
using Channel = asio::experimental::concurrent_channel<Signature>;
// Hands the error code back as the first tuple element instead of throwing. Used where an error is
// the normal end of a loop, such as a closed channel or socket.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- the runtime ---------------------------------------------------------

// Runs one task per `count` spread over the workers and waits for all.
void run_all(runtime::Runtime& rt, std::size_t count, const std::function<awaitable<void>(std::size_t)>& body) {
    // Blocks the calling thread until the set is empty. As in the asio version, the tasks refer to
    // captures stored in `body`, so the function must not return before they are done.
    auto result = rt.block_on([&]() -> awaitable<void> {
        runtime::TaskSet<void> set;
        for (std::size_t i = 0; i < count; ++i) {
            set.spawn_balanced(body(i));
        }
        while (co_await set.join_next()) {
        }
    });
    // A failed run ends the whole program with status 1, so no row is printed for it.
    if (!result) {
        std::fprintf(stderr, "bench task failed: %s\n", result.error().message().c_str());
        std::exit(1);
    }
}

// ---- spawn + join --------------------------------------------------------

double runtime_spawn_join(std::size_t workers) {
    runtime::Runtime rt(workers);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    // One spawner per worker. Each joins its child before it spawns the next, so at most one child
    // per spawner is alive and the figure is the full spawn-to-join trip.
    run_all(rt, workers, [&](std::size_t) -> awaitable<void> {
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            // The clock is read once per 64 spawns, which keeps its cost small in the figure. A
            // task can therefore run past the deadline by up to one batch.
            for (int k = 0; k < 64; ++k) {
                auto handle = runtime::spawn([]() -> awaitable<int> { co_return 1; });
                // The child returns 1, so adding the result counts the joins. value() throws if
                // the child gave no result.
                n += (co_await handle.join()).value();
            }
        }
        // Added once at the end: a shared atomic raised in the loop would measure the contention
        // on it instead.
        total += n;
    });
    return per_second(total, start);
}

double asio_spawn_join(std::size_t threads) {
    AsioPool pool(threads);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    pool.run_all(threads, [&](std::size_t) -> awaitable<void> {
        std::uint64_t n = 0;
        auto executor = co_await asio::this_coro::executor;
        while (Clock::now() < end) {
            for (int k = 0; k < 64; ++k) {
                // The child is started on the parent's own context, so this baseline never pays
                // for a hop between threads.
                n += co_await asio::co_spawn(
                    executor, []() -> awaitable<int> { co_return 1; }, asio::use_awaitable);
            }
        }
        total += n;
    });
    return per_second(total, start);
}

// ---- mpsc round trip across workers --------------------------------------

double runtime_round_trip(std::size_t workers) {
    runtime::Runtime rt(workers);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    // Pair i: a pinger on worker i, its ponger on the next worker.
    auto result = rt.block_on([&]() -> awaitable<void> {
        runtime::TaskSet<void> set;
        for (std::size_t i = 0; i < workers; ++i) {
            // A pair has one message under way at a time, so a capacity of 1 is enough.
            auto [ping_tx, ping_rx] = runtime::mpsc::bounded<std::uint64_t>(1);
            auto [pong_tx, pong_rx] = runtime::mpsc::bounded<std::uint64_t>(1);
            set.spawn_balanced(
                [ping_tx = std::move(ping_tx), pong_rx = std::move(pong_rx), &total, end]() mutable -> awaitable<void> {
                    std::uint64_t n = 0;
                    while (Clock::now() < end) {
                        for (int k = 0; k < 64; ++k) {
                            (void)co_await ping_tx.send(n);
                            // The echo plus one is the next number: 0 comes back and n becomes 1,
                            // so n is also the number of finished trips. The dereference relies on
                            // the ponger staying alive as long as the pinger holds its sender.
                            n = *co_await pong_rx.recv() + 1;
                        }
                    }
                    total += n;
                });
            set.spawn_balanced(
                [ping_rx = std::move(ping_rx), pong_tx = std::move(pong_tx)]() mutable -> awaitable<void> {
                    // Needs no deadline of its own. When the pinger ends, its captured sender goes
                    // with it, recv() yields nothing and the ponger finishes, which lets the set
                    // drain.
                    while (auto n = co_await ping_rx.recv()) {
                        (void)co_await pong_tx.send(*n);
                    }
                });
        }
        while (co_await set.join_next()) {
        }
    });
    (void)result;
    return per_second(total, start);
}

double asio_round_trip(std::size_t threads) {
    AsioPool pool(threads);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    // Declared after the pool, so the channels are destroyed before the contexts they are bound
    // to. run_all() has returned by then, and no coroutine uses them any more.
    std::vector<std::unique_ptr<Channel<void(boost::system::error_code, std::uint64_t)>>> pings, pongs;
    for (std::size_t i = 0; i < threads; ++i) {
        pings.push_back(std::make_unique<Channel<void(boost::system::error_code, std::uint64_t)>>(pool.at(i + 1), 1));
        pongs.push_back(std::make_unique<Channel<void(boost::system::error_code, std::uint64_t)>>(pool.at(i), 1));
    }
    // Coroutine numbers wrap over the contexts, two to each context: with 4 threads, pair 2 has
    // numbers 4 and 5 and runs on contexts 0 and 1. With one thread both halves share it.
    pool.run_all(2 * threads, [&](std::size_t index) -> awaitable<void> {
        // Even indexes are pingers, odd ones their pongers, on neighbouring contexts.
        const std::size_t pair = index / 2;
        auto& ping = *pings[pair];
        auto& pong = *pongs[pair];
        if (index % 2 == 0) {
            std::uint64_t n = 0;
            while (Clock::now() < end) {
                for (int k = 0; k < 64; ++k) {
                    co_await ping.async_send(boost::system::error_code(), n, asio::use_awaitable);
                    n = co_await pong.async_receive(asio::use_awaitable) + 1;
                }
            }
            // Ends the partner's receive loop with an error. Without it the ponger would wait for
            // ever, and so would run_all(), which counts it too.
            ping.close();
            total += n;
        } else {
            for (;;) {
                auto [ec, n] = co_await ping.async_receive(use_tuple);
                if (ec) break;
                co_await pong.async_send(boost::system::error_code(), n, asio::use_awaitable);
            }
        }
    });
    return per_second(total, start);
}

// ---- the pool-actor pattern ----------------------------------------------

struct Request {
    // The reply sender travels inside the request, so the actor needs no table of requesters to
    // know whom to answer.
    explicit Request(runtime::oneshot::Sender<std::uint64_t> r) : reply(std::move(r)) {}
    runtime::oneshot::Sender<std::uint64_t> reply;
};

double runtime_actor(std::size_t workers, std::size_t requesters) {
    runtime::Runtime rt(workers);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    auto result = rt.block_on([&]() -> awaitable<void> {
        // A requester has one request open at a time, so 100 of them never fill the 128 places.
        // With 1,000 the queue can be full, and the figure then includes waiting for room.
        auto [tx, rx] = runtime::mpsc::bounded<Request>(128);
        // Spawned outside the set below because it ends only after all requesters have; inside the
        // set it would be waited for together with them.
        auto actor = runtime::spawn_balanced([rx = std::move(rx)]() mutable -> awaitable<void> {
            std::uint64_t served = 0;
            while (auto request = co_await rx.recv()) {
                (void)request->reply.send(++served);
            }
        });
        runtime::TaskSet<void> set;
        for (std::size_t i = 0; i < requesters; ++i) {
            // Each requester captures its own copy of the sender, which is released with the task.
            set.spawn_balanced([tx, &total, end]() mutable -> awaitable<void> {
                std::uint64_t n = 0;
                while (Clock::now() < end) {
                    // A new reply channel for every request, so making it is part of the measured
                    // cost. The asio version keeps one reply channel per requester.
                    auto [reply_tx, reply_rx] = runtime::oneshot::channel<std::uint64_t>();
                    Request request(std::move(reply_tx));
                    (void)co_await tx.send(std::move(request));
                    (void)co_await reply_rx.recv();
                    ++n;
                }
                total += n;
            });
        }
        { auto drop = std::move(tx); }
        // The original sender is already dropped, so once the set is drained no sender is left.
        // That ends the actor's receive loop and lets the join after this return; joining the
        // actor first would wait on requesters that still hold senders.
        while (co_await set.join_next()) {
        }
        (void)co_await actor.join();
    });
    (void)result;
    return per_second(total, start);
}

double asio_actor(std::size_t threads, std::size_t requesters) {
    using Reply = Channel<void(boost::system::error_code, std::uint64_t)>;
    AsioPool pool(threads);
    std::atomic<std::uint64_t> total = 0;
    // Carries plain pointers to reply channels. A pointer stays valid because the requester keeps
    // its channel in its own frame and waits for the answer before going on.
    Channel<void(boost::system::error_code, Reply*)> requests(pool.at(0), 128);
    std::atomic<std::size_t> left = requesters;
    const auto start = Clock::now();
    const auto end = deadline();
    asio::co_spawn(
        pool.at(0),
        [&]() -> awaitable<void> {
            std::uint64_t served = 0;
            for (;;) {
                auto [ec, reply] = co_await requests.async_receive(use_tuple);
                if (ec) break;
                // Does not wait for room: the requester has taken its previous answer before
                // asking again, so the single place in its channel is free.
                reply->try_send(boost::system::error_code(), ++served);
            }
        },
        asio::detached);
    pool.run_all(requesters, [&](std::size_t i) -> awaitable<void> {
        Reply reply(pool.at(i), 1);
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            co_await requests.async_send(boost::system::error_code(), &reply, asio::use_awaitable);
            co_await reply.async_receive(asio::use_awaitable);
            ++n;
        }
        total += n;
        // Copies of a sender do not close an asio channel by going away, so the requesters count
        // themselves out and the last one closes it. Every request has been answered by then.
        if (--left == 0) requests.close();
    });
    return per_second(total, start);
}

// ---- checkout and check-in of pooled connections -------------------------

// A pool of `size` connections (numbers here) with a queue of waiting
// checkouts, each handed its connection at check-in: what a server pool does.
class ConnectionPool {
public:
    // Connections are the numbers 0 to size - 1, and all of them start out free.
    explicit ConnectionPool(int size) {
        for (int i = 0; i < size; ++i) free_.push_back(i);
    }
    awaitable<int> checkout() {
        std::optional<runtime::oneshot::Receiver<int>> wait;
        {
            // Held only inside this block and never across a co_await: the coroutine may resume on
            // another thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                const int connection = free_.front();
                free_.pop_front();
                co_return connection;
            }
            auto [tx, rx] = runtime::oneshot::channel<int>();
            // Queued under the same lock that found no free connection. Otherwise a check-in in
            // between could see no waiter, put its connection on the free list and leave this task
            // waiting beside it.
            waiting_.push_back(std::move(tx));
            wait.emplace(std::move(rx));
        }
        // recv() completes once checkin() sends a number; value() throws if the sender went away
        // without one.
        co_return (co_await wait->recv()).value();
    }
    void checkin(int connection) {
        for (;;) {
            std::optional<runtime::oneshot::Sender<int>> next;
            {
                std::lock_guard lock(mutex_);
                // The free list grows only when nobody waits, and checkout() queues only when
                // nothing is free, so the two lists are never both non-empty.
                if (waiting_.empty()) {
                    free_.push_back(connection);
                    return;
                }
                // Taken out under the lock but sent to after it is released, so the woken task
                // does not run into a lock still held here.
                next.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
            }
            // A failed send means that this waiter has gone. The loop then offers the same
            // connection to the next one or puts it on the free list; returning regardless would
            // lose it from the pool.
            if (next->send(connection)) return;
        }
    }

private:
    std::mutex mutex_;
    std::deque<int> free_;
    std::deque<runtime::oneshot::Sender<int>> waiting_;
};

double runtime_checkout(std::size_t workers) {
    runtime::Runtime rt(workers);
    ConnectionPool pool(20);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    // With 1,000 tasks for 20 connections, nearly all are waiting at any time. A check-in goes to
    // the longest waiter, so a task that asks again at once joins the end of the queue, and the
    // figure is mostly hand-offs.
    run_all(rt, 1000, [&](std::size_t) -> awaitable<void> {
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            const int connection = co_await pool.checkout();
            pool.checkin(connection);
            ++n;
        }
        total += n;
    });
    return per_second(total, start);
}

double asio_checkout(std::size_t threads) {
    AsioPool pool(threads);
    // The channel itself is the pool: its buffer holds the idle connections, receiving is the
    // checkout, and its own queue of receivers does the waiting.
    Channel<void(boost::system::error_code, int)> connections(pool.at(0), 20);
    for (int i = 0; i < 20; ++i) connections.try_send(boost::system::error_code(), i);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    pool.run_all(1000, [&](std::size_t) -> awaitable<void> {
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            const int connection = co_await connections.async_receive(asio::use_awaitable);
            // Fits without waiting, because only 20 numbers exist and the buffer has 20 places.
            connections.try_send(boost::system::error_code(), connection);
            ++n;
        }
        total += n;
    });
    return per_second(total, start);
}

// ---- references without the runtime --------------------------------------

// The checkout figure's ceiling: the same lock and list, taken and given back
// by plain threads with no runtime at all. With at most 15 takers and 20
// connections nobody waits, so this is the lock alone.
double threads_checkout(std::size_t threads) {
    std::mutex mutex;
    std::deque<int> free;
    for (int i = 0; i < 20; ++i) free.push_back(i);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    std::vector<std::thread> takers;
    for (std::size_t t = 0; t < threads; ++t) {
        takers.emplace_back([&] {
            std::uint64_t n = 0;
            while (Clock::now() < end) {
                int connection = 0;
                {
                    std::lock_guard lock(mutex);
                    // front() needs a non-empty list. Each taker holds at most one connection, so
                    // the 20 entries last as long as no more than 20 threads run.
                    connection = free.front();
                    free.pop_front();
                }
                {
                    // Giving back takes the lock a second time, as checkin() does, so one counted
                    // pair is two lock acquisitions.
                    std::lock_guard lock(mutex);
                    free.push_back(connection);
                }
                ++n;
            }
            total += n;
        });
    }
    for (auto& taker : takers) taker.join();
    return per_second(total, start);
}

void pin_to(unsigned cpu) {
    // Pins the calling thread, so it has to be called from inside the thread to be placed. The
    // result is not checked: if the CPU is refused, the thread runs wherever the scheduler puts
    // it.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A cache line's round trip between CPU 0 and `other`, in nanoseconds: what
// every hand-over of a lock, a queue or a task state between two cores pays.
double line_round_trip(unsigned other) {
    constexpr int rounds = 100'000;
    alignas(64) std::atomic<int> line{0};
    double nanoseconds = 0;
    std::thread far([&] {
        pin_to(other);
        // Both threads must do the same number of rounds. They take strict turns, near writing 1
        // and far answering with 0, so a side with more rounds would spin for ever.
        for (int i = 0; i < rounds; ++i) {
            while (line.load(std::memory_order_acquire) != 1) {
            }
            line.store(0, std::memory_order_release);
        }
    });
    std::thread near([&] {
        pin_to(0);
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            line.store(1, std::memory_order_release);
            while (line.load(std::memory_order_acquire) != 0) {
            }
        }
        // One round moves the line over and back. The start-up of the far thread falls into the
        // first round and is spread over all 100,000.
        nanoseconds = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
    });
    // The joins also make the plain double written by the near thread safe to read here.
    near.join();
    far.join();
    return nanoseconds;
}

void print_references(const std::vector<std::size_t>& worker_counts) {
    std::printf("\nWithout the runtime, for reading the figures above:\n");
    std::string lock = "- the checkout figure's lock and list, taken and given back by plain threads:";
    for (auto threads : worker_counts) {
        lock += fmt::format(" {} on {},", shown(threads_checkout(threads)), threads);
    }
    // Replaces the comma after the last entry, so that the unit follows directly.
    lock.back() = ' ';
    std::printf("%spairs/s\n", lock.c_str());
    const unsigned cpus = std::thread::hardware_concurrency();
    // hardware_concurrency() returns 0 when the number is unknown; in that case, as with a single
    // CPU, there is no pair to measure.
    if (cpus < 2) return;
    std::vector<double> trips;
    // Starts at 1 because CPU 0 is the near side of every pair. The pairs run one after another,
    // so they do not disturb each other.
    for (unsigned cpu = 1; cpu < cpus; ++cpu) trips.push_back(line_round_trip(cpu));
    // Sorted once for the minimum, the median and the maximum. With 16 CPUs there are 15 trips and
    // index 7 is the middle one; for an even number it is the upper of the two middle ones.
    std::sort(trips.begin(), trips.end());
    std::printf("- a cache line's round trip between CPU 0 and each other CPU: median %.0f ns (%.0f to %.0f ns)\n",
                trips[trips.size() / 2], trips.front(), trips.back());
}

// ---- arena take and give-back --------------------------------------------

double runtime_arena(std::size_t workers) {
    runtime::Runtime rt(workers);
    // The same two numbers as in asio_arena, where they make 66,560 * 3,150 = 209,664,000 bytes of
    // storage.
    auto arena = *async_fixed_arena::Arena::create(66'560, 3'150);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    run_all(rt, workers, [&](std::size_t) -> awaitable<void> {
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            for (int k = 0; k < 256; ++k) {
                // The chunk lives for one turn of the loop and is given back when it goes out of
                // scope, so each turn is one take and one give-back. Each task holds at most one
                // chunk, far fewer than the arena has.
                auto chunk = co_await arena->take_chunk();
                n += chunk.size() != 0;
            }
        }
        total += n;
    });
    return per_second(total, start);
}

double asio_arena(std::size_t threads) {
    // The plain form: a vector of free buffers under a mutex.
    std::vector<std::byte> storage(std::size_t{66'560} * 3'150);
    std::vector<std::byte*> free;
    // Each entry points at the start of its own 66,560-byte slice of the storage, which must not
    // be resized while these pointers are in use.
    for (std::size_t i = 0; i < 3'150; ++i) free.push_back(storage.data() + i * 66'560);
    std::mutex mutex;
    AsioPool pool(threads);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    pool.run_all(threads, [&](std::size_t) -> awaitable<void> {
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            for (int k = 0; k < 256; ++k) {
                std::byte* buffer = nullptr;
                {
                    std::lock_guard lock(mutex);
                    // Takes from the end where buffers are also put back, so the same few keep
                    // being used. back() needs a free buffer, and each thread has at most one out.
                    buffer = free.back();
                    free.pop_back();
                }
                n += buffer != nullptr;
                // This lock lasts to the end of the turn. The first one is closed by its own
                // block, without which the thread would lock a mutex it already holds.
                std::lock_guard lock(mutex);
                free.push_back(buffer);
            }
        }
        total += n;
        // Nothing is awaited in this lambda, so the co_return is what makes it a coroutine. Each
        // one keeps its context's thread busy until the deadline.
        co_return;
    });
    return per_second(total, start);
}

// ---- a receive under a deadline ------------------------------------------

// One task per worker receives a message that is already there, under a
// deadline of a second that never passes: what a session pays per timed
// wait. `rearmed`: one Deadline for every wait; otherwise runtime::timeout.
double runtime_deadline(std::size_t workers, bool rearmed) {
    runtime::Runtime rt(workers);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    run_all(rt, workers, [&, rearmed](std::size_t) -> awaitable<void> {
        auto [tx, rx] = runtime::mpsc::unbounded<std::uint64_t>();
        // Lives across all waits of the task, so the re-armed form sets up one Deadline where the
        // other branch calls timeout() for each receive.
        runtime::Deadline bound;
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            for (int k = 0; k < 64; ++k) {
                (void)tx.send(1);
                // Two layers: the outer one tells whether the deadline passed, the inner one
                // whether the channel still gave a message.
                std::expected<std::optional<std::uint64_t>, runtime::Elapsed> received;
                if (rearmed) {
                    received = co_await bound.run_for(std::chrono::seconds(1), rx.recv());
                } else {
                    received = co_await runtime::timeout(std::chrono::seconds(1), rx.recv());
                }
                // Adds the 1 that was sent just before. A passed deadline would make value()
                // throw; a closed channel would add 0.
                n += received.value().value_or(0);
            }
        }
        total += n;
    });
    return per_second(total, start);
}

double asio_deadline(std::size_t threads) {
    // The plain form: the receive raced against a timer (`||`).
    using namespace asio::experimental::awaitable_operators;
    AsioPool pool(threads);
    std::atomic<std::uint64_t> total = 0;
    const auto start = Clock::now();
    const auto end = deadline();
    pool.run_all(threads, [&](std::size_t) -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        Channel<void(boost::system::error_code, std::uint64_t)> channel(executor, 1);
        asio::steady_timer timer(executor);
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            for (int k = 0; k < 64; ++k) {
                // Sent before the receive starts, so the receive has its message waiting. The
                // previous turn emptied the single place.
                channel.try_send(boost::system::error_code(), 1);
                timer.expires_after(std::chrono::seconds(1));
                // `||` starts both operations, cancels the loser and waits for both to end. That
                // extra work in every turn is what this baseline measures.
                auto received = co_await (channel.async_receive(asio::use_awaitable) ||
                                          timer.async_wait(asio::use_awaitable));
                // Index 0 means the receive won, and its value is the 1 sent above. If the timer
                // won, nothing would be counted.
                n += received.index() == 0 ? std::get<0>(received) : 0;
            }
        }
        total += n;
    });
    return per_second(total, start);
}

// ---- TCP echo of 64-byte messages ----------------------------------------

// A 64-byte Query message.
std::array<std::byte, 64> echo_message() {
    std::array<std::byte, 64> message{};
    message[0] = std::byte{'Q'};
    // The length is big-endian in bytes 1 to 4 and counts itself but not the type byte: 63 + 1 =
    // 64. The three higher bytes stay 0.
    message[4] = std::byte{63};
    // Fills bytes 5 to 62. Byte 63 keeps its 0, the terminator that a Query's text needs.
    for (std::size_t i = 5; i < 63; ++i) message[i] = std::byte{'x'};
    return message;
}

// Clients on plain asio, the same for both servers: each connection sends a
// message and waits for its echo, over and over.
double run_echo_clients(std::uint16_t port, std::size_t threads, std::size_t connections) {
    // The clients have as many threads of their own as the server, so both sides share the
    // machine's CPUs in either variant.
    AsioPool clients(threads);
    std::atomic<std::uint64_t> total = 0;
    std::atomic<bool> begun = false;
    Clock::time_point start;
    Clock::time_point end;
    std::atomic<std::size_t> connected = 0;
    std::mutex mutex;
    std::condition_variable all_connected;
    clients.run_all(connections, [&](std::size_t) -> awaitable<void> {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        {
            std::unique_lock lock(mutex);
            // The last client to connect starts the clock, which keeps connection set-up out of
            // the figure. `start` and `end` are plain values: they are written before `begun` is
            // set, and the other clients read `end` only after they have seen it.
            if (++connected == connections) {
                start = Clock::now();
                end = deadline();
                begun = true;
                all_connected.notify_all();
            }
        }
        while (!begun) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        const auto message = echo_message();
        std::array<std::byte, 64> answer{};
        std::uint64_t n = 0;
        while (Clock::now() < end) {
            // One message is under way per connection, so the rate depends on the round-trip time
            // and the number of connections, not on batching.
            co_await asio::async_write(socket, asio::buffer(message), asio::use_awaitable);
            co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
            ++n;
        }
        total += n;
    });
    return per_second(total, start);
}

double runtime_echo(std::size_t workers, std::size_t connections) {
    runtime::Runtime rt(workers);
    // Port 0 lets the kernel choose a free one, which is read back below. The acceptor listens
    // from here on, so clients may connect before the server task first accepts.
    tcp::acceptor acceptor(rt.io_context(), {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto server = runtime::spawn(rt, [&acceptor]() -> awaitable<void> {
        runtime::TaskSet<void> sessions;
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) break;
            sessions.spawn_balanced([socket = std::move(socket)]() mutable -> awaitable<void> {
                auto adopted = co_await connection::adopt_accepted(std::move(socket));
                if (!adopted) co_return;
                auto established = connection::from_accepted_tcp(std::move(*adopted));
                if (!established) co_return;
                auto& stream = established->stream;
                // Declared before the reader that works on it, so it is destroyed after the
                // reader.
                std::vector<std::byte> chunk(66'560);
                protocol::MessageReader reader(chunk);
                for (;;) {
                    auto message = co_await reader.next<protocol::FrontendMessageKind>(stream);
                    if (!message) co_return;
                    // The header lies directly before the body in the buffer, so stepping back
                    // gives the whole message. It is written from there without a copy, and the
                    // write is awaited before the next read may touch the buffer.
                    const std::byte* frame = message->body.data() - protocol::MessageReader::header_size;
                    auto written = co_await stream.write_all(
                        asio::buffer(frame, message->body.size() + protocol::MessageReader::header_size));
                    if (!written) co_return;
                }
            });
        }
    });
    const double rate = run_echo_clients(port, workers, connections);
    // The server task refers to the local acceptor, so it is aborted and joined before this
    // function returns.
    server.abort();
    (void)server.blocking_join();
    return rate;
}

double asio_echo(std::size_t threads, std::size_t connections) {
    AsioPool pool(threads);
    tcp::acceptor acceptor(pool.at(0), {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(
        pool.at(0),
        [&]() -> awaitable<void> {
            for (std::size_t next = 0;; ++next) {
                // Each session on the next context in turn.
                auto [ec, socket] = co_await acceptor.async_accept(pool.at(next), use_tuple);
                if (ec) break;
                socket.set_option(tcp::no_delay(true));
                // Started on the socket's own executor, so a session and its socket stay on one
                // context's thread and need no lock.
                asio::co_spawn(
                    socket.get_executor(),
                    [socket = std::move(socket)]() mutable -> awaitable<void> {
                        std::vector<std::byte> buffer(66'560);
                        // The bytes from `begin` to `end` have been read but not yet echoed.
                        std::size_t begin = 0, end = 0;
                        for (;;) {
                            auto [ec, read] = co_await socket.async_read_some(
                                asio::buffer(buffer.data() + end, buffer.size() - end), use_tuple);
                            if (ec) co_return;
                            end += read;
                            // Echo every whole message read so far.
                            while (end - begin >= 5) {
                                // Bytes 0, 0, 0, 63 give 63, and with the type byte the whole
                                // message is 64 bytes.
                                std::uint32_t length = 0;
                                for (int i = 1; i <= 4; ++i) {
                                    length = (length << 8) | std::to_integer<std::uint32_t>(buffer[begin + i]);
                                }
                                // Only part of the message is here: it stays in the buffer and the
                                // outer loop reads more.
                                if (end - begin < 1 + length) break;
                                auto [wec, written] = co_await asio::async_write(
                                    socket, asio::buffer(buffer.data() + begin, 1 + length), use_tuple);
                                if (wec) co_return;
                                begin += 1 + length;
                            }
                            // Nothing is left over, so the buffer starts afresh without moving any
                            // bytes.
                            if (begin == end) begin = end = 0;
                            // Keeps room for a message of the benchmark's size. Without it `end`
                            // could reach the buffer's end, and a read into no space would bring
                            // nothing.
                            if (buffer.size() - end < 64) {
                                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                                // `end` has to be moved while `begin` still holds the old offset.
                                end -= begin;
                                begin = 0;
                            }
                        }
                    },
                    asio::detached);
            }
        },
        asio::detached);
    const double rate = run_echo_clients(port, threads, connections);
    // Posted to context 0 because the accept loop uses the acceptor on that thread, and an
    // acceptor must not be used from two threads at once.
    asio::post(pool.at(0), [&acceptor] { acceptor.close(); });
    pool.stop();
    return rate;
}

// ---- the table -----------------------------------------------------------

struct Figure {
    // Names the table row and is also what the name-part argument is matched against.
    std::string name;
    std::string unit;
    // Both functions take a number of workers and return operations per second, so a ratio above 1
    // means that the runtime was faster.
    std::function<double(std::size_t)> ours;
    std::function<double(std::size_t)> baseline;
};


}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_seconds = std::atof(argv[1]);
    // An empty part is found in every name, so without the argument all figures run.
    const std::string only = argc > 2 ? argv[2] : "";
    // For profiling the runtime alone: the baselines are not run (shown as 0).
    const bool skip_baseline = std::getenv("BENCH_RUNTIME_ONLY") != nullptr;
    std::vector<std::size_t> worker_counts = {1, 4, 15};
    if (argc > 3) {
        worker_counts.clear();
        // strtoul leaves `next` at the first character after the number: for "2,8" that is the
        // comma, which is stepped over, and after the 8 it is the end of the text.
        for (const char* at = argv[3]; *at != '\0';) {
            char* next = nullptr;
            worker_counts.push_back(std::strtoul(at, &next, 10));
            at = *next == ',' ? next + 1 : next;
        }
    }
    // The lambdas fix the second argument, such as the number of requesters, so that every entry
    // takes the worker count alone. Both deadline rows share one asio baseline.
    const std::vector<Figure> figures = {
        {"spawn + join", "tasks/s", runtime_spawn_join, asio_spawn_join},
        {"mpsc round trip across workers", "round trips/s", runtime_round_trip, asio_round_trip},
        {"pool actor, 100 requesters", "requests/s", [](std::size_t w) { return runtime_actor(w, 100); },
         [](std::size_t w) { return asio_actor(w, 100); }},
        {"pool actor, 1,000 requesters", "requests/s", [](std::size_t w) { return runtime_actor(w, 1000); },
         [](std::size_t w) { return asio_actor(w, 1000); }},
        {"checkout + check-in, 20 connections, 1,000 tasks", "pairs/s", runtime_checkout, asio_checkout},
        {"arena take + give-back", "pairs/s", runtime_arena, asio_arena},
        {"timeout around a ready receive", "receives/s", [](std::size_t w) { return runtime_deadline(w, false); },
         asio_deadline},
        {"re-armed Deadline around a ready receive", "receives/s",
         [](std::size_t w) { return runtime_deadline(w, true); }, asio_deadline},
        {"TCP echo, 64-byte messages, 100 connections", "messages/s",
         [](std::size_t w) { return runtime_echo(w, 100); }, [](std::size_t w) { return asio_echo(w, 100); }},
        {"TCP echo, 64-byte messages, 1,000 connections", "messages/s",
         [](std::size_t w) { return runtime_echo(w, 1000); }, [](std::size_t w) { return asio_echo(w, 1000); }},
    };
    std::string header = "| figure (unit) |";
    std::string rule = "| --- |";
    for (auto workers : worker_counts) {
        header += fmt::format(" {} workers: runtime / asio (ratio) |", workers);
        rule += " --- |";
    }
    std::printf("%s\n%s\n", header.c_str(), rule.c_str());
    std::fflush(stdout);
    for (const auto& figure : figures) {
        if (figure.name.find(only) == std::string::npos) continue;
        std::string row = fmt::format("| {} ({}) |", figure.name, figure.unit);
        for (auto workers : worker_counts) {
            // The two sides run one after the other and never compete for the CPUs. With the
            // baseline skipped, the division by 0.0 shows the ratio as "inf".
            const double ours = figure.ours(workers);
            const double base = skip_baseline ? 0.0 : figure.baseline(workers);
            row += fmt::format(" {} / {} ({:.2f}x) |", shown(ours), shown(base), ours / base);
        }
        std::printf("%s\n", row.c_str());
        // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
    // Here the argument is looked for inside the word "references": "ref" matches no figure name
    // and so prints the references alone.
    if (only.empty() || std::string("references").find(only) != std::string::npos) {
        print_references(worker_counts);
    }
    return 0;
}
