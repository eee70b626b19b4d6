// Obtaining a backend from the pool within the client's wait limit.
#include <algorithm>
#include <array>
#include <chrono>

#include <poll.h>

#include <boost/asio/this_coro.hpp>

#include "c_strings/c_string.hpp"
#include "connection/socket_options.hpp"
#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "metrics_collector/metrics.hpp"
#include "postgre_sql_errors/write.hpp"
#include "relay/readiness.hpp"
#include "runtime/hand_over.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "steps.hpp"

namespace relay::detail {

namespace {

namespace pool = servers_pool::pool;
namespace pg = postgre_sql_errors;

using ObtainResult = errors::Result<PooledBackend, pool::ObtainError>;

const char* obtain_detail(const pool::ObtainError& error) {
    switch (error.kind()) {
        case pool::ObtainErrorKind::ObtainTimeout: return "Timeout expired while trying to obtain a backend";
        case pool::ObtainErrorKind::NoSuchBackend: return "No backend available with requested user name and database";
        case pool::ObtainErrorKind::Unavailable: break;
    }
    return "No available backends";
}

// The deadline of a wait of `limit`, or the far future when now + limit
// cannot be represented.
runtime::Instant deadline_after(std::chrono::nanoseconds limit) {
    const runtime::Instant now = runtime::Clock::now();
    if (limit >= runtime::Instant::max() - now) {
        return runtime::Instant::max();
    }
    return now + std::chrono::duration_cast<runtime::Duration>(limit);
}

// The backend's socket lives on the loop of whoever used it last (the task
// that connected it, a reset, the heart beat): moved onto this relay's own,
// its completions run here instead of waking another worker for each read
// and write. A failed move leaves the stream where it was or closed; a
// closed one fails the relay's first exchange like any lost backend.
boost::asio::awaitable<void> adopt_backend_stream(PooledBackend& backend) {
    if (auto adopted = co_await connection::adopt_stream(backend.stream()); !adopted) {
        TYRN_LOG_WARN(target, "Can't move the socket of {} to the relay's worker: {}", backend.backend(),
                      errors::ErrorChain{adopted.error()});
    }
}

// The obtain's log line and its duration metric.
void record_obtain_time(Relay& relay, std::chrono::steady_clock::time_point start, bool obtained) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    TYRN_LOG_DEBUG(target, "Backend obtain from the pool in {}: {}", pool::debug_duration(elapsed), obtained);
    metrics_collector::metric_record_duration(relay.obtain_metric, static_cast<std::uint64_t>(elapsed.count()));
}

boost::asio::awaitable<errors::Result<PooledBackend, RelayError>> obtained_backend(
    Relay& relay, std::chrono::steady_clock::time_point start, PooledBackend backend) {
    record_obtain_time(relay, start, true);
    co_await adopt_client_stream(relay);
    co_return std::move(backend);
}

// Waits for `source` (the pool's answer) within the client's wait limit,
// watching the session's cancel signal while a session can still send one.
// Nothing when a cancel came first; `abandon(source)` runs on a cancel or
// when the limit passes.
template <typename Source, typename Take, typename Abandon>
boost::asio::awaitable<std::optional<ObtainResult>> wait_for_backend(Relay& relay, Source& source, Take take,
                                                                     Abandon abandon) {
    runtime::Sleep limit = runtime::Sleep::until(deadline_after(relay.args.client_wait_limit));
    bool cancel_open = true;
    for (;;) {
        // A backend handed over by a relay on another worker resumes this
        // one there (runtime/hand_over.hpp).
        runtime::MoveOnWake movable(relay.args.relay_task);
        if (cancel_open) {
            auto ready = co_await runtime::select(source, relay.args.cancel, limit, movable);
            if (ready.index() == 0) {
                co_return take(std::get<0>(ready));
            }
            if (ready.index() == 1) {
                if (std::get<1>(ready)) {
                    abandon(source);
                    co_return std::nullopt;
                }
                cancel_open = false;  // no session can cancel any more
                continue;
            }
        } else {
            auto ready = co_await runtime::select(source, limit, movable);
            if (ready.index() == 0) {
                co_return take(std::get<0>(ready));
            }
        }
        abandon(source);
        co_return ObtainResult(
            std::unexpected(pool::ObtainError(pool::ObtainTimeout{runtime::Elapsed(), relay.args.client_wait_limit})));
    }
}

}  // namespace

// A relay that a hand-over took to another worker brings its client's
// socket along. One that fails to move is left where it was (its
// completions then come through the old worker) or closed, which ends the
// relay at its next read or write.
boost::asio::awaitable<void> adopt_client_stream(Relay& relay) {
    if (auto adopted = co_await connection::adopt_stream(*relay.args.client); !adopted) {
        TYRN_LOG_WARN(target, "Can't move the socket of {} to the relay's worker: {}", relay.args.client_description,
                      errors::ErrorChain{adopted.error()});
    }
}

pg::PostgreError obtain_error_response(const pool::ObtainError& error) {
    pg::PostgreError record{pg::ErrorSeverity::FATAL,
                            pg::sql_state::SystemError::SystemError,
                            c_strings::to_c_string("Unable to obtain a backend"),
                            {}};
    pg::push_error_field(record,
                         pg::ErrorField::text(pg::FieldKind::Detail, c_strings::to_c_string(obtain_detail(error))));
    return record;
}

boost::asio::awaitable<std::optional<ResponseError>> send_error_response(connection::ConnectionStream& client,
                                                                         const pg::PostgreError& record) {
    std::array<std::byte, 1024> bytes{};
    auto written = pg::write_error_response(record, std::span<std::byte>(bytes));
    if (!written) {
        co_return ResponseError::serialization();
    }
    auto sent = co_await client.write_all(boost::asio::buffer(bytes.data(), *written));
    if (!sent) {
        co_return ResponseError::send(std::move(sent.error()));
    }
    co_return std::nullopt;
}

namespace {

// Backends found dead in a row before the relay takes what it gets.
constexpr int dead_backends_skipped = 64;

// A backend given back this recently is asked its socket's reactor first.
constexpr std::chrono::milliseconds recently_given_back{1};

// An idle backend has nothing to say: bytes waiting on it (a FATAL the
// server sent when it was terminated) or its closed connection mean that it
// cannot serve the client. Asked before the socket moves to the relay's
// worker, while its reactor (on the worker that used it last) has seen
// whatever came since its last read drained it. A backend handed on at once
// or after a short idle, whose reactor saw nothing come, is not asked the
// kernel as well: what came unseen by then came as late as a termination
// just after the look would have, and the relay reports it the same way.
bool holds_unsolicited_input(PooledBackend& backend) {
    if (has_buffered_input(backend.stream())) {
        return true;
    }
    const std::optional<servers_pool::server::Instant>& given_back = backend.backend().last_use;
    const bool recent = !given_back || servers_pool::server::Clock::now() - *given_back < recently_given_back;
    if (recent && !backend.stream().may_have_input()) {
        return false;
    }
    pollfd descriptor{backend.stream().native_handle(), POLLIN | POLLRDHUP, 0};
    if (descriptor.fd < 0) {
        return true;
    }
    const int ready = ::poll(&descriptor, 1, 0);
    return ready != 0;
}

}  // namespace

boost::asio::awaitable<errors::Result<PooledBackend, RelayError>> obtain_live_backend(Relay& relay,
                                                                                      pool::BackendRequestKind kind) {
    for (int skipped = 0;; ++skipped) {
        auto obtained = co_await obtain_from_pool(relay, kind);
        if (!obtained || skipped >= dead_backends_skipped || !holds_unsolicited_input(*obtained)) {
            if (obtained) {
                co_await adopt_backend_stream(*obtained);
            }
            relay.tracker.reset();
            co_return obtained;
        }
        TYRN_LOG_INFO(target, "Closing {}: it sent something while idle", obtained->backend());
        obtained->close_mark = true;
    }
}

boost::asio::awaitable<errors::Result<PooledBackend, RelayError>> obtain_backend(Relay& relay,
                                                                                 pool::BackendRequestKind kind) {
    auto obtained = co_await obtain_live_backend(relay, kind);
    if (obtained && settings_differ(relay, *obtained)) {
        auto put = co_await put_client_settings(relay, *obtained, false);
        if (!put) {
            co_return std::unexpected(std::move(put.error()));
        }
    }
    co_return obtained;
}

boost::asio::awaitable<errors::Result<PooledBackend, RelayError>> obtain_from_pool(Relay& relay,
                                                                                   pool::BackendRequestKind kind) {
    const auto start = std::chrono::steady_clock::now();
    TYRN_LOG_DEBUG(target, "Trying to obtain a backend from the pool");
    // An idle backend the relay may take itself: nothing waits, so there is
    // nothing to time out or cancel.
    runtime::AbortHandle session_task = relay.args.session_task;
    const servers_pool::server::Loop near = servers_pool::server::loop_of(co_await boost::asio::this_coro::executor);
    if (auto taken = relay.args.pool.take_through_lane(kind, relay.args.user, relay.args.database, session_task,
                                                       near)) {
        co_return co_await obtained_backend(relay, start, std::move(*taken));
    }
    // A request queued in the lane is waited on in place; one that must go
    // to the pool actor runs as a task of its own. Either way a cancel
    // request or the time limit can abandon it, which costs the pool nothing.
    std::optional<ObtainResult> outcome;
    auto joined = relay.args.pool.join_through_lane(kind, relay.args.user, relay.args.database, session_task, near);
    if (auto* backend = std::get_if<PooledBackend>(&joined)) {
        co_return co_await obtained_backend(relay, start, std::move(*backend));
    }
    if (auto* waiting = std::get_if<pool::PoolHandle::LaneWait>(&joined)) {
        pool::PoolHandle& pool_handle = relay.args.pool;
        auto take = [&pool_handle](auto& reply) { return pool_handle.backend_of_reply(std::move(reply)); };
        auto abandon = [](auto&) {};  // dropping the receiver leaves the lane
        outcome = co_await wait_for_backend(relay, waiting->reply, take, abandon);
    } else {
        auto request = runtime::spawn(
            [pool_handle = relay.args.pool, kind, user = relay.args.user, database = relay.args.database,
             task = relay.args.session_task]() mutable -> boost::asio::awaitable<ObtainResult> {
                co_return co_await pool_handle.request_from_actor(kind, user, database, task);
            });
        auto take = [](auto& joined) {
            return joined ? std::move(*joined) : ObtainResult(std::unexpected(pool::ObtainError(pool::Unavailable{})));
        };
        auto abandon = [](auto& task) { task.abort(); };
        outcome = co_await wait_for_backend(relay, request, take, abandon);
    }
    if (!outcome) {
        co_return std::unexpected(RelayError::CancelWhileObtain{});
    }
    if (*outcome) {
        co_return co_await obtained_backend(relay, start, std::move(**outcome));
    }
    record_obtain_time(relay, start, false);
    pool::ObtainError error = std::move(outcome->error());
    metrics_collector::metric_increment(relay.obtain_failed_metric);
    const pg::PostgreError response = obtain_error_response(error);
    auto failure = co_await send_error_response(*relay.args.client, response);
    if (failure) {
        TYRN_LOG_WARN("relay::response_error", "Unable to send an error to a client: {}", errors::ErrorChain{*failure});
    }
    co_return std::unexpected(RelayError::BackendObtain{std::move(error)});
}

boost::asio::awaitable<errors::Result<SessionSettings, RelayError>> put_client_settings(Relay& relay,
                                                                                        PooledBackend& backend,
                                                                                        bool every) {
    servers_pool::server::Backend& held = backend.backend();
    static const SessionSettings none;
    const SessionSettings& wanted = relay.args.settings ? *relay.args.settings : none;
    const bool reset_all = held.settings_unknown;
    std::vector<SettingChange> changes = settings_diff(reset_all ? none : held.settings, wanted);
    if (every) {
        // Those the backend holds already too, for their values to report.
        for (const auto& [name, value] : wanted) {
            if (std::ranges::find(changes, name, &SettingChange::name) == changes.end()) {
                changes.push_back(SettingChange{name, value});
            }
        }
    }
    TYRN_LOG_DEBUG(target, "Setting {} session settings of {} on {}{}", changes.size(), relay.args.client_description,
                   held, reset_all ? " after RESET ALL" : "");
    // Until the exchange is over, nobody knows what the backend holds.
    held.settings_unknown = true;
    backend.close_mark = true;
    auto outcome = co_await run_settings_exchange(backend.stream(), reset_all, changes);
    if (!outcome) {
        co_await send_backend_lost(relay);
        co_return std::unexpected(RelayError::SettingsExchange{std::move(outcome.error())});
    }
    backend.close_mark = false;
    if (!outcome->refusal.empty()) {
        const std::vector<std::byte> response = fatal_error_response(outcome->refusal);
        (void)co_await relay.args.client->write_all(boost::asio::buffer(response.data(), response.size()));
        co_return std::unexpected(RelayError::SettingsRefused{});
    }
    held.settings = wanted;
    held.settings_unknown = false;
    co_return std::move(outcome->values);
}

boost::asio::awaitable<void> send_backend_lost(Relay& relay) {
    const pg::PostgreError record{pg::ErrorSeverity::FATAL,
                                  pg::sql_state::ConnectionException::ConnectionFailure,
                                  c_strings::to_c_string("Lost the connection to the database server"),
                                  {}};
    auto failure = co_await send_error_response(*relay.args.client, record);
    if (failure) {
        TYRN_LOG_WARN("relay::response_error", "Unable to send an error to a client: {}", errors::ErrorChain{*failure});
    }
}

}  // namespace relay::detail
