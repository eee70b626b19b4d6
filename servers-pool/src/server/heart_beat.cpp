// The heart beat: closes expired idle backends and checks the others.
#include "servers_pool/server/heart_beat.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "connection/socket_options.hpp"
#include "errors/error_chain.hpp"
#include "errors/text.hpp"
#include "logging/logger.hpp"
#include "servers_pool/duration_text.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool::server {

namespace {

constexpr const char* log_target = "servers_pool::server::heart_beat";
constexpr const char* shared_target = "servers_pool::server::shared";
constexpr std::size_t buffer_size = 1024;

namespace hv = heart_beat_error_variants;

// Succeeds when the query yields exactly the one byte 't'. A failed query, a NULL and any other
// text come back as separate errors, so the log can tell a dead connection from a server that
// answers oddly.
boost::asio::awaitable<errors::Result<void, HeartBeatError>> run_check(Backend& backend) {
    // The socket may still be on the loop of the relay that used it last; a
    // failed move leaves it closed or where it was, and the query says which.
    (void)co_await connection::adopt_stream(backend.stream);
    std::vector<std::byte> buffer(buffer_size);
    auto value = co_await protocol::async_simple_query::single_value::single_value(backend.stream, buffer,
                                                                                   heart_beat_query_text);
    if (!value) {
        co_return std::unexpected(hv::Query{heart_beat_query_text, std::move(value.error())});
    }
    // The result holds an optional: this is a query that worked and returned NULL, kept as an
    // absent value so that `message` can print NULL unquoted, unlike a text that happens to read
    // NULL.
    if (!*value) {
        co_return std::unexpected(hv::InvalidResponse{heart_beat_query_text, std::nullopt});
    }
    const auto& bytes = **value;
    if (bytes.size() == 1 && std::to_integer<char>(bytes[0]) == 't') {
        co_return errors::Result<void, HeartBeatError>{};
    }
    // Copied into a string of its own, since the error outlives `buffer`, which ends with this
    // coroutine.
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return std::unexpected(hv::InvalidResponse{heart_beat_query_text, std::move(text)});
}

// The front backend when it has waited at least one interval; nothing otherwise.
BackendBox take_stale_front(ServerSharedState& state, runtime::Duration interval, Instant now) {
    std::lock_guard lock(state.idle_lock);
    if (state.idle.empty()) {
        return nullptr;
    }
    // A backend without a recorded use counts as used just now. With an interval of 30s, a front
    // last used 40s ago is taken and one used 10s ago stays; those behind it are not looked at.
    const Instant last_use = state.idle.front()->last_use.value_or(now);
    if (now - last_use < interval) {
        return nullptr;
    }
    // From here the caller owns both the backend and one unit of `checking`, which has to be given
    // back exactly once on each way out.
    BackendBox taken = std::move(state.idle.front());
    state.idle.pop_front();
    // Counted from before it left the queue, so that the server's total never dips.
    state.checking.fetch_add(1, std::memory_order_relaxed);
    return taken;
}

}  // namespace

std::string HeartBeatError::message() const {
    return std::visit(errors::Overloaded{
                          [](const hv::Query& e) { return fmt::format("Simple query failed ({})", e.query); },
                          [](const hv::InvalidResponse& e) {
                              return fmt::format("Invalid response received to query {}: {}", e.query,
                                                 e.value ? errors::quoted(*e.value) : std::string("NULL"));
                          },
                          [](const hv::TimedOut& e) { return fmt::format("No answer to query {} in time", e.query); },
                      },
                      variant());
}

// An empty outer result means the time ran out. An error that arrives at or after the deadline is
// also reported as a time-out, because stopping the query can surface as an ordinary I/O failure.
// A success is kept even when it comes late.
boost::asio::awaitable<errors::Result<void, HeartBeatError>> check_backend(Backend& backend, runtime::Duration limit) {
    const auto deadline = runtime::Clock::now() + limit;
    auto checked = co_await runtime::timeout_at(deadline, run_check(backend));
    if (!checked || (!*checked && runtime::Clock::now() >= deadline)) {
        co_return std::unexpected(hv::TimedOut{heart_beat_query_text, runtime::Elapsed()});
    }
    co_return std::move(*checked);
}

// Takes stale backends from the front of the queue one at a time and sleeps only when the front is
// missing or fresh, so a backlog is worked off without pauses. Each backend taken is either closed
// or queued again, and `stopped` is read at the start of each round and again after a good answer.
boost::asio::awaitable<void> heart_beat_query(std::shared_ptr<ServerSharedState> state, runtime::Duration interval) {
    // A very short interval sets how often to check, but must not leave the server too little time
    // to answer.
    const runtime::Duration limit = std::max<runtime::Duration>(interval, heart_beat_check_floor);
    for (;;) {
        if (state->stopped.load(std::memory_order_relaxed)) {
            co_return;
        }
        const Instant now = Clock::now();
        const Instant deadline = now + interval;
        BackendBox backend = take_stale_front(*state, interval, now);
        if (!backend) {
            co_await runtime::sleep_until(deadline);
            continue;
        }
        if (backend_expired(*backend, now)) {
            state->checking.fetch_sub(1, std::memory_order_relaxed);
            continue;  // dropped without a message
        }
        auto checked = co_await check_backend(*backend, limit);
        if (!checked) {
            backend->up_down.report_server_down();
            TYRN_LOG_WARN(log_target, "Connection {} is not alive anymore: {}", backend->address,
                          errors::ErrorChain{checked.error()});
            // Closed while still counted in `checking`, so the count does not fall before the
            // connection is gone.
            backend.reset();
            state->checking.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        backend->up_down.report_server_up();
        TYRN_LOG_TRACE(log_target, "{} is alive", *backend);
        // Reads the clock again: the check may have taken up to `limit`, and the lifetime can have
        // run out since `now`.
        if (Clock::now() >= backend->lifetime_deadline) {
            TYRN_LOG_INFO(shared_target, "Connection to {} is too old; dropping it", backend->address);
            backend.reset();
        } else if (!state->stopped.load(std::memory_order_relaxed)) {
            // Leaves `checking` as it joins the queue.
            add_idle_backend(*state, std::move(backend), &state->checking);
            continue;
        } else {
            backend.reset();
        }
        // Reached by the two branches that dropped the backend. The one that queued it again has
        // left through `continue`, since its unit of `checking` was given to `add_idle_backend`;
        // falling through to here would subtract it twice.
        state->checking.fetch_sub(1, std::memory_order_relaxed);
    }
}

}  // namespace servers_pool::server
