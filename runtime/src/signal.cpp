/*
 * Turns process signals into streams that coroutines can await or select on. One hub thread runs
 * the signal waits; each arrival raises a counter in the slot shared by the streams of that signal
 * number and collects their wakers. A stream keeps the count it last saw and is ready when the
 * slot's differs, so a burst of arrivals may be reported once.
 */
#include "runtime/signal.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "runtime/detail/doorbell.hpp"

namespace asio = boost::asio;

namespace runtime {

namespace detail {

struct SignalSlot {
    std::mutex mutex;
    std::uint64_t arrivals = 0;
    WakerList wakers;
};

}  // namespace detail

namespace {

// Signal handling for the whole process, on its own io_context and thread,
// so that no runtime's end uninstalls a handler. Never destroyed.
class SignalHub {
public:
    SignalHub() : work_(asio::make_work_guard(io_)) {
        // The work guard keeps run() from returning while no signal is being waited for; an
        // exception from a handler only sends the loop round again.
        std::thread([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                }
            }
        }).detach();
    }

    errors::Result<std::shared_ptr<detail::SignalSlot>, errors::IoError> slot_for(int signal_number) {
        // Held over lookup and installation, so that concurrent first listeners for one number
        // share a slot.
        std::lock_guard lock(mutex_);
        if (auto it = slots_.find(signal_number); it != slots_.end()) {
            return it->second;
        }
        // On the heap because the handler in arm() keeps a reference to the set, which must stay
        // valid when sets_ grows.
        auto set = std::make_unique<asio::signal_set>(io_);
        boost::system::error_code ec;
        set->add(signal_number, ec);
        if (ec) {
            return std::unexpected(errors::IoError::from_error_code(ec));
        }
        auto slot = std::make_shared<detail::SignalSlot>();
        arm(*set, slot);
        sets_.push_back(std::move(set));
        slots_.emplace(signal_number, slot);
        return slot;
    }

private:
    static void arm(asio::signal_set& set, std::shared_ptr<detail::SignalSlot> slot) {
        set.async_wait([&set, slot](boost::system::error_code ec, int) {
            if (ec) {
                return;
            }
            {
                detail::Wakeups wake;
                std::lock_guard lock(slot->mutex);
                ++slot->arrivals;
                slot->wakers.collect(wake);
            }
            // A wait reports one signal, so the next is started here; an error ends the chain.
            arm(set, slot);
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<detail::SignalSlot>> slots_;
    std::vector<std::unique_ptr<asio::signal_set>> sets_;
};

SignalHub& hub() {
    static SignalHub* instance = new SignalHub();
    return *instance;
}

}  // namespace

errors::Result<SignalStream, errors::IoError> SignalStream::listen(int signal_number) {
    auto slot = hub().slot_for(signal_number);
    if (!slot) {
        return std::unexpected(std::move(slot.error()));
    }
    // Starting from the current count hides signals that came before this stream.
    std::uint64_t seen = 0;
    {
        std::lock_guard lock((*slot)->mutex);
        seen = (*slot)->arrivals;
    }
    return SignalStream(std::move(*slot), seen);
}

boost::asio::awaitable<void> SignalStream::recv() { co_await detail::wait_one(*this); }

std::optional<std::monostate> SignalStream::poll_select(const SelectContext&) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->arrivals == seen_) {
        return std::nullopt;
    }
    // Jumps to the latest count: with seen_ 3 and arrivals 5, this poll succeeds and the next
    // finds nothing.
    seen_ = slot_->arrivals;
    return std::monostate{};
}

// Does not look at arrivals, so a signal that came between a poll and this call shows only when
// polled again.
void SignalStream::watch_select(const SelectContext& ctx) {
    std::lock_guard lock(slot_->mutex);
    slot_->wakers.add(ctx.bell);
}

void SignalStream::unwatch_select(const SelectContext& ctx) {
    std::lock_guard lock(slot_->mutex);
    slot_->wakers.remove(ctx.bell.get());
}

}  // namespace runtime
