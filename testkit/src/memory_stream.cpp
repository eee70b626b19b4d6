/*
 * Provides an in-memory byte stream whose reads come from queued steps and whose writes are
 * recorded for inspection. Both ends of a pair share one core, and its single mutex guards both
 * sides: a write is recorded on the writer's side, queued as a step on the peer's side and wakes a
 * read waiting there. A read that finds neither a step nor the end of input is parked until a
 * push, an end, a cancellation or a close completes it. Completions are posted, so no handler runs
 * inside the call that finishes it.
 */
#include "testkit/memory_stream.hpp"

#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace testkit {

namespace asio = boost::asio;
using boost::system::error_code;

// Drops empty data, because a step with neither bytes nor an error would complete a read
// successfully with zero bytes.
ReadScript& ReadScript::chunk(std::string_view data) {
    if (!data.empty()) {
        steps_.push_back({std::string(data), {}});
    }
    return *this;
}

// Ten bytes at size 4 become steps of 4, 4 and 2. A size of 0 would never advance the loop, so it
// means one undivided chunk.
ReadScript& ReadScript::chunks(std::string_view data, std::size_t size) {
    if (size == 0) {
        return chunk(data);
    }
    for (std::size_t at = 0; at < data.size(); at += size) {
        chunk(data.substr(at, size));
    }
    return *this;
}

ReadScript& ReadScript::error(error_code code) {
    steps_.push_back({{}, code});
    return *this;
}

// Without this the constructor marks the input as ended, and a read past the last step gets eof;
// with it, such a read waits.
ReadScript& ReadScript::stay_open() {
    stay_open_ = true;
    return *this;
}

namespace detail {

// A read that could not be served at once. The buffers refer to the caller's memory, which must
// stay valid until the handler runs.
struct PendingRead {
    std::vector<asio::mutable_buffer> targets;
    MemoryStream::Handler handler;
    asio::any_io_executor executor;
    asio::any_completion_executor work;  // tracks outstanding work while the read waits
    asio::cancellation_slot slot;
};

struct Side {
    // Read steps still to deliver: bytes, or an error when `error` is set.
    struct Step {
        std::string data;
        error_code error;
    };
    std::deque<Step> steps;
    // Takes effect only once steps is empty, so bytes queued before the end are still delivered
    // ahead of eof.
    bool reads_ended = false;
    bool closed = false;
    std::optional<PendingRead> pending;

    std::string written;
    // Keeps counting when take_written empties the record, because fail_after is measured against
    // everything accepted so far.
    std::size_t written_total = 0;
    // Caps each single write, not the sum of them.
    std::size_t write_limit = std::numeric_limits<std::size_t>::max();
    std::optional<std::size_t> fail_after;
    error_code write_failure;
};

// An unpaired stream uses only sides[0]; in a pair, the peer of side i is sides[1 - i]. The
// helpers below that take a Side expect the mutex to be held.
struct MemoryCore {
    std::mutex mutex;
    Side sides[2];
    bool paired = false;
};

}  // namespace detail

namespace {

using detail::MemoryCore;
using detail::PendingRead;
using detail::Side;

// Runs the handler later, on its own associated executor (post dispatches to it).
void complete(const asio::any_io_executor& executor, MemoryStream::Handler handler, error_code ec, std::size_t n) {
    asio::post(executor, asio::append(std::move(handler), ec, n));
}

std::size_t total_size(const std::vector<asio::mutable_buffer>& buffers) { return asio::buffer_size(buffers); }

// The outcome of a read on `side` now, or nothing when it has to wait.
std::optional<std::pair<error_code, std::size_t>> try_read(Side& side,
                                                           const std::vector<asio::mutable_buffer>& targets) {
    if (!side.steps.empty()) {
        Side::Step& front = side.steps.front();
        // An error uses up its own step and is delivered once; later reads go on with the steps
        // behind it.
        if (front.error) {
            error_code code = front.error;
            side.steps.pop_front();
            return std::pair{code, std::size_t{0}};
        }
        // Serves from one step at most, so chunk boundaries show up as short reads. A 10-byte step
        // read into a 4-byte buffer returns 4 and leaves 6 at the front.
        const std::size_t n = asio::buffer_copy(targets, asio::buffer(front.data));
        front.data.erase(0, n);
        if (front.data.empty()) {
            side.steps.pop_front();
        }
        return std::pair{error_code{}, n};
    }
    if (side.reads_ended) {
        return std::pair{make_error_code(asio::error::eof), std::size_t{0}};
    }
    return std::nullopt;
}

// Finishes the waiting read of `side` when it can be served now.
void wake(Side& side) {
    if (!side.pending) {
        return;
    }
    auto outcome = try_read(side, side.pending->targets);
    if (!outcome) {
        return;
    }
    // The read leaves the side before it is completed, so its handler can start another one
    // without getting in_progress.
    PendingRead pending = std::move(*side.pending);
    side.pending.reset();
    // A cancellation handler left in the slot would abort whatever read is waiting on this side
    // later.
    if (pending.slot.is_connected()) {
        pending.slot.clear();
    }
    complete(pending.executor, std::move(pending.handler), outcome->first, outcome->second);
}

// Completes the waiting read with operation_aborted and zero bytes, or does nothing when none
// waits. from_slot tells that the call comes from the slot's own cancellation handler.
void abort_pending(Side& side, bool from_slot) {
    if (!side.pending) {
        return;
    }
    PendingRead pending = std::move(*side.pending);
    side.pending.reset();
    // A slot's handler must not clear itself while it runs.
    if (!from_slot && pending.slot.is_connected()) {
        pending.slot.clear();
    }
    complete(pending.executor, std::move(pending.handler), asio::error::operation_aborted, 0);
}

void push_chunk(Side& side, std::string data) {
    if (!data.empty()) {
        side.steps.push_back({std::move(data), {}});
    }
}

}  // namespace

MemoryStream::MemoryStream(const executor_type& executor, ReadScript script)
    : executor_(executor), core_(std::make_shared<MemoryCore>()), side_(0) {
    Side& side = core_->sides[0];
    for (ReadScript::Step& step : script.steps_) {
        side.steps.push_back({std::move(step.data), step.error});
    }
    side.reads_ended = !script.stay_open_;
}

MemoryStream::MemoryStream(const executor_type& executor, std::shared_ptr<MemoryCore> core, int side)
    : executor_(executor), core_(std::move(core)), side_(side) {}

std::pair<MemoryStream, MemoryStream> MemoryStream::make_pair(const executor_type& executor) {
    auto core = std::make_shared<MemoryCore>();
    core->paired = true;
    return {MemoryStream(executor, core, 0), MemoryStream(executor, core, 1)};
}

// Leaves other without a core, which tells its destructor that there is nothing to close. Until it
// is assigned to again, its other methods must not be called, as they dereference the core.
MemoryStream::MemoryStream(MemoryStream&& other) noexcept
    : executor_(other.executor_), core_(std::move(other.core_)), side_(other.side_) {}

MemoryStream& MemoryStream::operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
        // The side given up is closed first, so its waiting read is aborted and its peer sees the
        // end of input.
        if (core_) {
            close();
        }
        executor_ = other.executor_;
        core_ = std::move(other.core_);
        side_ = other.side_;
    }
    return *this;
}

MemoryStream::~MemoryStream() {
    if (core_) {
        close();
    }
}

void MemoryStream::start_read(std::vector<asio::mutable_buffer> targets, Handler handler) {
    std::lock_guard lock(core_->mutex);
    Side& side = core_->sides[side_];
    if (side.closed) {
        return complete(executor_, std::move(handler), asio::error::bad_descriptor, 0);
    }
    if (side.pending) {
        return complete(executor_, std::move(handler), asio::error::in_progress, 0);
    }
    // An empty read succeeds without touching the steps; in try_read it could use up a queued
    // error or be left waiting.
    if (total_size(targets) == 0) {
        return complete(executor_, std::move(handler), {}, 0);
    }
    if (auto outcome = try_read(side, targets)) {
        return complete(executor_, std::move(handler), outcome->first, outcome->second);
    }
    // Built in place: this Boost's any_completion_handler move assignment recurses.
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    // The slot and the executor are taken from the handler before it is moved away below. Tracked
    // work keeps an io_context's run() from returning while the read is parked.
    asio::any_completion_executor work = asio::prefer(asio::get_associated_executor(handler, executor_),
                                                      asio::execution::outstanding_work.tracked);
    side.pending.emplace(PendingRead{std::move(targets), std::move(handler), executor_, std::move(work), slot});
    if (slot.is_connected()) {
        // Captures the core and index rather than this, since the stream may be moved while the
        // read waits. The weak reference lets the core go even if the slot lives longer.
        std::weak_ptr<MemoryCore> weak = core_;
        const int index = side_;
        slot.assign([weak, index](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) {
                return;
            }
            if (auto core = weak.lock()) {
                std::lock_guard lock(core->mutex);
                abort_pending(core->sides[index], true);
            }
        });
    }
}

// Decides each write at once and never parks it. The count passed to the handler may be less than
// offered, and the caller has to send the rest again.
void MemoryStream::start_write(std::vector<asio::const_buffer> sources, Handler handler) {
    std::lock_guard lock(core_->mutex);
    Side& side = core_->sides[side_];
    if (side.closed) {
        return complete(executor_, std::move(handler), asio::error::bad_descriptor, 0);
    }
    const std::size_t offered = asio::buffer_size(sources);
    if (offered == 0) {
        return complete(executor_, std::move(handler), {}, 0);
    }
    Side* peer = core_->paired ? &core_->sides[1 - side_] : nullptr;
    if (peer != nullptr && peer->closed) {
        return complete(executor_, std::move(handler), asio::error::broken_pipe, 0);
    }
    // With 10 bytes offered, a write limit of 6, fail_after at 8 and 5 already written, the limit
    // allows 6 and the remaining 8 - 5 allows 3, so 3 are accepted. The next write fails.
    std::size_t accepted = std::min(offered, side.write_limit);
    if (side.fail_after) {
        // Also keeps the subtraction below from wrapping when the threshold was set under the
        // total already written.
        if (side.written_total >= *side.fail_after) {
            return complete(executor_, std::move(handler), side.write_failure, 0);
        }
        accepted = std::min(accepted, *side.fail_after - side.written_total);
    }
    std::string data(accepted, '\0');
    asio::buffer_copy(asio::buffer(data), sources, accepted);
    side.written += data;
    side.written_total += accepted;
    if (peer != nullptr) {
        push_chunk(*peer, std::move(data));
        wake(*peer);
    }
    complete(executor_, std::move(handler), {}, accepted);
}

// Feeds this stream's own reads, not its peer's, as if the bytes had arrived from outside.
void MemoryStream::push_read(std::string_view data) {
    std::lock_guard lock(core_->mutex);
    Side& side = core_->sides[side_];
    push_chunk(side, std::string(data));
    wake(side);
}

void MemoryStream::push_read_error(error_code code) {
    std::lock_guard lock(core_->mutex);
    Side& side = core_->sides[side_];
    side.steps.push_back({{}, code});
    wake(side);
}

void MemoryStream::end_reads() {
    std::lock_guard lock(core_->mutex);
    Side& side = core_->sides[side_];
    side.reads_ended = true;
    wake(side);
}

void MemoryStream::limit_write_size(std::size_t bytes) {
    std::lock_guard lock(core_->mutex);
    core_->sides[side_].write_limit = bytes;
}

// The threshold counts from the stream's creation, including bytes written before this call.
void MemoryStream::fail_writes_after(std::size_t total_bytes, error_code code) {
    std::lock_guard lock(core_->mutex);
    Side& side = core_->sides[side_];
    side.fail_after = total_bytes;
    side.write_failure = code;
}

std::string MemoryStream::written() const {
    std::lock_guard lock(core_->mutex);
    return core_->sides[side_].written;
}

std::string MemoryStream::take_written() {
    std::lock_guard lock(core_->mutex);
    return std::exchange(core_->sides[side_].written, {});
}

// Has no effect on an unpaired stream. The peer still reads what is queued before it gets eof.
void MemoryStream::shutdown_send() {
    std::lock_guard lock(core_->mutex);
    if (core_->paired) {
        Side& peer = core_->sides[1 - side_];
        peer.reads_ended = true;
        wake(peer);
    }
}

// Can be repeated. This side's waiting read is aborted, while the peer drains its queued steps and
// then gets eof.
void MemoryStream::close() {
    std::lock_guard lock(core_->mutex);
    Side& side = core_->sides[side_];
    if (side.closed) {
        return;
    }
    side.closed = true;
    abort_pending(side, false);
    if (core_->paired) {
        Side& peer = core_->sides[1 - side_];
        peer.reads_ended = true;
        wake(peer);
    }
}

bool MemoryStream::is_open() const {
    std::lock_guard lock(core_->mutex);
    return !core_->sides[side_].closed;
}

}  // namespace testkit
