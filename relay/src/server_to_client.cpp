// The server-to-client step: a backend's replies to the client until the
// exchange is complete.
#include <chrono>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "postgre_sql_errors/parse.hpp"
#include "protocol/message_kind.hpp"
#include "protocol/readiness.hpp"
#include "relay/readiness.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "servers_pool/server/backend.hpp"
#include "servers_pool/server/cancel.hpp"
#include "steps.hpp"

namespace relay::detail {

namespace {

namespace pg = postgre_sql_errors;
using msg_relay::BufferError;
using msg_relay::MessageError;
using msg_relay::MessageHeader;
using msg_relay::RelayBuffer;
using protocol::BackendMessageKind;

constexpr runtime::Duration cancel_limit = std::chrono::seconds(10);

enum class WaitOutcome { BackendReady, BackendFailed, ClientReady, Cancel, CancelClosed };

struct Waited {
    WaitOutcome outcome;
    std::optional<errors::IoError> error;
};

Waited backend_result(errors::Result<void, errors::IoError>& ready) {
    if (ready) {
        return Waited{WaitOutcome::BackendReady, std::nullopt};
    }
    return Waited{WaitOutcome::BackendFailed, std::move(ready.error())};
}

// Waits for the backend, and for the client too when `watch_client` (the
// backend owes nothing for sure), and for a cancel signal when `watch_cancel`.
// Beside the client, the backend's bytes already there are looked for too,
// so that neither side wins only because it was asked first. `carried`, when
// given, is a wait on the backend already outstanding.
boost::asio::awaitable<Waited> wait_for_backend(Relay& relay, PooledBackend& backend, StreamReadable* carried,
                                                bool watch_client, bool watch_cancel) {
    std::optional<StreamReadable> fresh;
    if (carried == nullptr) {
        fresh.emplace(backend.stream(), watch_client ? FirstLook::AskFirst : FirstLook::WaitOnly);
    }
    StreamReadable& backend_input = carried != nullptr ? *carried : *fresh;
    if (watch_client && watch_cancel) {
        StreamReadable client_input(*relay.args.client);
        auto ready = co_await runtime::select(backend_input, client_input, relay.args.cancel);
        switch (ready.index()) {
            case 0: co_return backend_result(std::get<0>(ready));
            case 1: co_return Waited{WaitOutcome::ClientReady, std::nullopt};
            default:
                co_return Waited{std::get<2>(ready) ? WaitOutcome::Cancel : WaitOutcome::CancelClosed, std::nullopt};
        }
    }
    if (watch_client) {
        StreamReadable client_input(*relay.args.client);
        auto ready = co_await runtime::select(backend_input, client_input);
        if (ready.index() == 0) {
            co_return backend_result(std::get<0>(ready));
        }
        co_return Waited{WaitOutcome::ClientReady, std::nullopt};
    }
    if (watch_cancel) {
        auto ready = co_await runtime::select(backend_input, relay.args.cancel);
        if (ready.index() == 0) {
            co_return backend_result(std::get<0>(ready));
        }
        co_return Waited{std::get<1>(ready) ? WaitOutcome::Cancel : WaitOutcome::CancelClosed, std::nullopt};
    }
    auto ready = co_await runtime::select(backend_input);
    co_return backend_result(std::get<0>(ready));
}

std::string pid_text(const PooledBackend& backend) {
    return servers_pool::server::fmt_backend_pid(backend.backend().cancel_key);
}

// One exchange's bookkeeping.
struct Exchange {
    Relay& relay;
    PooledBackend& backend;
    std::optional<std::uint64_t> statement_hash;
    std::optional<MessageCopy> copy;
    // The client step's wait for this backend, still outstanding (the first
    // wait of the step takes it over).
    std::unique_ptr<StreamReadable> backend_wait;
    // Something of this exchange was passed on towards the client: the
    // batch has run, at least in part, and must not run again.
    bool passed_on = false;
    bool reported_up = false;
    bool cancel_open = true;
    bool warned_unexpected = false;

    bool repeatable() const { return copy.has_value() && !relay.repeating && !passed_on; }

    void report_up() {
        // Once per exchange: a large result must not flood the pool actor.
        if (!reported_up) {
            reported_up = true;
            backend.backend().up_down.report_server_up_if_needed();
        }
    }
};

// Waits for the backend and for the client; each cancel signal meanwhile
// goes to the backend's server. The outcome is BackendReady, BackendFailed
// or ClientReady.
boost::asio::awaitable<Waited> await_backend(Exchange& exchange) {
    for (;;) {
        exchange.backend_wait.reset();
        Waited waited = co_await wait_for_backend(exchange.relay, exchange.backend, nullptr, true,
                                                  exchange.cancel_open);
        if (waited.outcome == WaitOutcome::Cancel) {
            co_await servers_pool::server::cancel_with_timeout(exchange.backend.backend(), cancel_limit, true);
            continue;
        }
        if (waited.outcome == WaitOutcome::CancelClosed) {
            exchange.cancel_open = false;
            continue;
        }
        co_return waited;
    }
}

// A read-only replica refused the batch before anything of it reached the
// client: the batch goes to another backend, and this one back to the pool,
// which reads what it still owes and resets it.
RelayState repeat_elsewhere(Exchange& exchange) {
    TYRN_LOG_INFO(target, "Repeating message on another backend");
    exchange.relay.repeating = true;
    ClientToServer next;
    next.copy = std::move(exchange.copy);
    return RelayState(std::move(next));
}

// The backend is lost. Between two of its messages the client gets what it
// was owed and the FATAL that says why nothing more comes; inside a message
// it gets nothing more (the session closes its connection), for an
// ErrorResponse there would read as the rest of the message.
boost::asio::awaitable<errors::Result<RelayState, RelayError>> backend_lost(Exchange& exchange, RelayBuffer* buffer,
                                                                            bool inside_message, RelayError cause) {
    exchange.backend.close_mark = true;
    if (!inside_message) {
        if (buffer != nullptr) {
            (void)co_await buffer->flush(*exchange.relay.args.client, nullptr);
        }
        co_await send_backend_lost(exchange.relay);
    }
    co_return std::unexpected(std::move(cause));
}

// The wait for the backend failed: report it down.
boost::asio::awaitable<errors::Result<RelayState, RelayError>> backend_wait_failed(Exchange& exchange,
                                                                                   RelayBuffer* buffer,
                                                                                   errors::IoError error) {
    TYRN_LOG_WARN(target, "Backend address {}, {} waiting error: {}", exchange.backend.backend().address,
                  pid_text(exchange.backend), error);
    exchange.backend.backend().up_down.report_server_down();
    RelayError cause = RelayError::Wait{std::move(error)};
    co_return co_await backend_lost(exchange, buffer, false, std::move(cause));
}

// Whether the relay reads a backend message whole before passing it on:
// the tracker and the relay look into these bodies, all of them short.
bool read_whole(BackendMessageKind kind) {
    return kind == BackendMessageKind::ErrorResponse || kind == BackendMessageKind::ReadyForQuery ||
           kind == BackendMessageKind::CommandComplete;
}

// Looks at an ErrorResponse: whether it is a read-only replica's refusal.
bool read_only_refusal(Exchange& exchange, std::span<const std::byte> body) {
    auto parsed = pg::parse_error_response(body);
    if (!parsed) {
        TYRN_LOG_WARN(target, "Received an error response, but unable to parse it: {}", parsed.error());
        return false;
    }
    PooledBackend& backend = exchange.backend;
    if (parsed->sqlstate_code == pg::SqlState(pg::sql_state::InvalidTransactionState::ReadOnlySqlTransaction)) {
        if (backend.role() == servers_pool::pool::BackendRole::Replica && exchange.statement_hash) {
            exchange.relay.args.pool.report_not_read_only(*exchange.statement_hash);
        }
        return true;
    }
    if (parsed->sqlstate_code == pg::SqlState(pg::sql_state::OperatorIntervention::AdminShutdown) ||
        parsed->sqlstate_code == pg::SqlState(pg::sql_state::OperatorIntervention::CannotConnectNow)) {
        TYRN_LOG_WARN(target, "A server address {}, {} is stopping {}", backend.backend().address, pid_text(backend),
                      *parsed);
    }
    return false;
}

}  // namespace

// How a wait for more of the backend's bytes ended.
enum class MoreInput { Got, ClientReady, Lost, ClientFailed };

struct Input {
    MoreInput outcome;
    std::optional<BufferError> error;
    std::optional<errors::IoError> wait_error;
};

// Passes the pending bytes to the client; false when writing it failed.
boost::asio::awaitable<std::optional<BufferError>> flush_to_client(RelayBuffer& buffer,
                                                                   connection::ConnectionStream& client) {
    auto flushed = buffer.flush_now(client, nullptr);
    if (!flushed) {
        flushed = co_await buffer.flush(client, nullptr);
    }
    if (!*flushed) {
        co_return std::move(flushed->error());
    }
    buffer.compact();
    co_return std::nullopt;
}

// Reads at least one more byte of the backend. What the backend has sent
// is read at once; when it has nothing more now the client gets what is
// pending, and the wait watches the client and its cancel requests too.
boost::asio::awaitable<Input> more_backend_input(Exchange& exchange, RelayBuffer& buffer) {
    connection::ConnectionStream& server = exchange.backend.stream();
    connection::ConnectionStream& client = *exchange.relay.args.client;
    if (buffer.room_after_compact() < msg_relay::min_read_size && buffer.pending_len() > 0) {
        if (auto failed = co_await flush_to_client(buffer, client)) {
            co_return Input{MoreInput::ClientFailed, std::move(*failed), std::nullopt};
        }
    }
    const std::uint64_t wanted = buffer.readable_len() + 1;
    for (;;) {
        if (auto now = buffer.pull_now(server, wanted)) {
            if (!*now) {
                co_return Input{MoreInput::Lost, std::move(now->error()), std::nullopt};
            }
            co_return Input{MoreInput::Got, std::nullopt, std::nullopt};
        }
        if (!has_buffered_input(server)) {
            if (auto failed = co_await flush_to_client(buffer, client)) {
                co_return Input{MoreInput::ClientFailed, std::move(*failed), std::nullopt};
            }
            Waited waited = co_await await_backend(exchange);
            if (waited.outcome == WaitOutcome::ClientReady) {
                co_return Input{MoreInput::ClientReady, std::nullopt, std::nullopt};
            }
            if (waited.outcome == WaitOutcome::BackendFailed) {
                co_return Input{MoreInput::Lost, std::nullopt, std::move(waited.error)};
            }
            // A plain socket is read without waiting again: a readiness
            // that brings no byte goes back to the wait, so the relay never
            // sits in a read while the client or a cancel has something.
            if (!server.is_tls()) {
                continue;
            }
        }
        auto pulled = co_await buffer.pull(server, wanted, std::nullopt);
        if (!pulled) {
            co_return Input{MoreInput::Lost, std::move(pulled.error()), std::nullopt};
        }
        co_return Input{MoreInput::Got, std::nullopt, std::nullopt};
    }
}

// Writes the pending bytes to the client once the free tail runs short.
boost::asio::awaitable<std::optional<BufferError>> flush_when_short(RelayBuffer& buffer,
                                                                    connection::ConnectionStream& client) {
    if (buffer.free_tail() <= msg_relay::flush_threshold) {
        co_return co_await flush_to_client(buffer, client);
    }
    co_return std::nullopt;
}

// What the backend's bytes at hand ask for next.
enum class Next : std::uint8_t {
    // A message, or a piece of one, went to the pending bytes.
    PassedOn,
    // A message to read whole does not fit beside the pending bytes.
    MakeRoom,
    // More bytes of the backend are needed.
    NeedInput,
    // A read-only replica refused the batch: it goes to another backend.
    Repeat,
    // A malformed message ends the relay.
    Fail,
};

struct Taken {
    Next next;
    std::optional<RelayError> error;
};

// The warnings of a message the exchange did not ask for, once per exchange.
void warn_unexpected(Exchange& exchange, BackendMessageKind kind) {
    if (exchange.warned_unexpected) {
        return;
    }
    exchange.warned_unexpected = true;
    if (kind == BackendMessageKind::ReadyForQuery) {
        TYRN_LOG_WARN(target, "The client was not waiting for a ready-for-query message, but we've got one!");
    } else {
        TYRN_LOG_WARN(target, "Unexpected {} from {}: it stays with the client and is closed after",
                      protocol::display_text(kind), exchange.backend.description());
    }
}

// One new message whose header is at hand: what it means for the exchange
// (the tracker decides), then its bytes at hand go to the pending ones.
Taken take_message(Exchange& exchange, BackendInput& input) {
    RelayBuffer& buffer = input.buffer;
    const msg_relay::TypedHeader typed = msg_relay::typed_header(buffer.buffer_window(msg_relay::typed_header_length));
    auto kind = protocol::backend_message_kind(typed.type);
    if (!kind) {
        return Taken{Next::Fail, RelayError::PrepareServerMessage{ClientPacketError::InvalidKind{}}};
    }
    if (typed.raw_length < 4) {
        return Taken{Next::Fail, RelayError::PrepareServerMessage{ClientPacketError::InvalidLength{typed.raw_length}}};
    }
    const std::uint64_t body_length = static_cast<std::uint64_t>(typed.raw_length) - 4;
    const std::uint64_t message_length = body_length + msg_relay::typed_header_length;
    // What the tracker and the relay look into is read whole first.
    const bool whole = read_whole(*kind) && message_length <= buffer.capacity();
    std::span<const std::byte> body;
    if (whole) {
        if (buffer.readable_len() < message_length) {
            const bool fits = buffer.room_after_compact() >= message_length - buffer.readable_len();
            return Taken{fits || buffer.pending_len() == 0 ? Next::NeedInput : Next::MakeRoom, std::nullopt};
        }
        body = buffer.buffer_window(message_length).subspan(msg_relay::typed_header_length);
    }
    if (*kind == BackendMessageKind::ReadyForQuery) {
        if (body.empty()) {
            return Taken{Next::Fail, RelayError::EmptyReadyForQuery{}};
        }
        const auto status = std::to_integer<std::uint8_t>(body[0]);
        if (!protocol::parse_readiness(status)) {
            return Taken{Next::Fail, RelayError::UnknownReadyForQuery{status}};
        }
    }
    TYRN_LOG_DEBUG(msg_relay::detail::message_target, "Relaying message (body len = {})", body_length);
    const bool refused = *kind == BackendMessageKind::ErrorResponse && read_only_refusal(exchange, body);
    const BackendVerdict verdict = exchange.relay.tracker.backend_message(*kind, body);
    if (verdict == BackendVerdict::Unexpected) {
        warn_unexpected(exchange, *kind);
    }
    if (refused && exchange.repeatable()) {
        return Taken{Next::Repeat, std::nullopt};
    }
    if (verdict == BackendVerdict::CopyIn && exchange.relay.tracker.owed_ready_for_query().value_or(1) != 1) {
        TYRN_LOG_WARN(target,
                      "Got copy data message, but the client is waiting for more ({}) ready-for-query responses!",
                      *exchange.relay.tracker.owed_ready_for_query());
    }
    exchange.passed_on = true;
    if (*kind != BackendMessageKind::ErrorResponse && *kind != BackendMessageKind::ReadyForQuery) {
        exchange.report_up();
    }
    // The header now, the body as it comes.
    const std::uint64_t at_hand = std::min(message_length, buffer.readable_len());
    input.remaining_body = message_length - at_hand;
    buffer.advance_read(at_hand);
    apply_marks(exchange.relay, exchange.backend);
    return Taken{Next::PassedOn, std::nullopt};
}

// What the bytes at hand allow: the rest of a message being passed on, a
// new message, or nothing without more input. No I/O.
Taken take_at_hand(Exchange& exchange, BackendInput& input) {
    RelayBuffer& buffer = input.buffer;
    if (input.remaining_body > 0) {
        if (buffer.readable_len() == 0) {
            return Taken{Next::NeedInput, std::nullopt};
        }
        const std::uint64_t n = std::min(input.remaining_body, buffer.readable_len());
        input.remaining_body -= n;
        buffer.advance_read(n);
        apply_marks(exchange.relay, exchange.backend);
        return Taken{Next::PassedOn, std::nullopt};
    }
    if (buffer.readable_len() < msg_relay::typed_header_length) {
        return Taken{Next::NeedInput, std::nullopt};
    }
    return take_message(exchange, input);
}

boost::asio::awaitable<errors::Result<RelayState, RelayError>> relay_server_to_client(Relay& relay,
                                                                                      ServerToClient state) {
    PooledBackend backend = std::move(state.backend);
    Exchange exchange{relay, backend, state.statement_hash, std::move(state.copy), std::move(state.backend_wait)};
    connection::ConnectionStream& client = *relay.args.client;
    TYRN_LOG_DEBUG(target, "Waiting for a response from {}", backend.description());
    BackendInput& input = relay.backend_input;

    // 2. Wait for the backend's reply, for the client (which may send more of
    // its batch first) and for its cancel requests.
    {
        Waited waited = co_await await_backend(exchange);
        if (waited.outcome == WaitOutcome::ClientReady) {
            ClientToServer next;
            next.backend = std::move(backend);
            co_return RelayState(std::move(next));
        }
        if (waited.outcome == WaitOutcome::BackendFailed) {
            co_return co_await backend_wait_failed(exchange, nullptr, std::move(*waited.error));
        }
    }
    exchange.backend_wait.reset();

    // 3. The reply has begun: the buffer of this direction, or the one a cut
    // message left.
    if (!input.chunk) {
        input.chunk = relay.args.arena->try_take_chunk();
        if (!input.chunk) {
            async_fixed_arena::ArenaChunk taken = co_await relay.args.arena->take_chunk();
            input.chunk.emplace(std::move(taken));
        }
        input.buffer = RelayBuffer(input.chunk->bytes(), true);
    }
    RelayBuffer& buffer = input.buffer;

    // 4. Messages as they come, until nothing is in flight.
    for (;;) {
        Taken taken = take_at_hand(exchange, input);
        if (taken.next == Next::PassedOn) {
            if (auto failed = co_await flush_when_short(buffer, client)) {
                co_return std::unexpected(RelayError::Relay{MessageError::FlushingError{std::move(*failed)}});
            }
            if (!input.inside_message() && relay.tracker.settled()) {
                break;
            }
            continue;
        }
        if (taken.next == Next::MakeRoom) {
            if (auto failed = co_await flush_to_client(buffer, client)) {
                co_return std::unexpected(RelayError::Relay{MessageError::FlushingError{std::move(*failed)}});
            }
            continue;
        }
        if (taken.next == Next::Repeat) {
            buffer = RelayBuffer(std::span<std::byte>(), true);
            input.chunk.reset();
            apply_marks(relay, backend);
            co_return repeat_elsewhere(exchange);
        }
        if (taken.next == Next::Fail) {
            backend.close_mark = true;
            co_return std::unexpected(std::move(*taken.error));
        }
        // Inside a header or a body, or between messages: more bytes.
        Input more = co_await more_backend_input(exchange, buffer);
        if (more.outcome == MoreInput::Got) {
            continue;
        }
        if (more.outcome == MoreInput::ClientReady) {
            // The client is served meanwhile; what was read waits here.
            ClientToServer next;
            next.backend = std::move(backend);
            co_return RelayState(std::move(next));
        }
        if (more.outcome == MoreInput::ClientFailed) {
            co_return std::unexpected(RelayError::Relay{MessageError::FlushingError{std::move(*more.error)}});
        }
        // The backend is lost.
        const bool inside_message = input.inside_message();
        backend.backend().up_down.report_server_down();
        if (more.wait_error) {
            TYRN_LOG_WARN(target, "Backend address {}, {} waiting error: {}", backend.backend().address,
                          pid_text(backend), *more.wait_error);
            RelayError cause = RelayError::Wait{std::move(*more.wait_error)};
            co_return co_await backend_lost(exchange, &buffer, inside_message, std::move(cause));
        }
        if (inside_message) {
            MessageError error = MessageError::BodyError{std::move(*more.error)};
            TYRN_LOG_WARN(target, "backend to client  address {}, {} relay error {}", backend.backend().address,
                          pid_text(backend), error.message());
            RelayError cause = RelayError::Relay{std::move(error)};
            co_return co_await backend_lost(exchange, &buffer, true, std::move(cause));
        }
        ClientPacketError packet = ClientPacketError::FetchHeader{std::move(*more.error)};
        TYRN_LOG_WARN(target, "Backend to client address {}, {} prepare packet error: {}", backend.backend().address,
                      pid_text(backend), errors::ErrorChain{packet});
        RelayError cause = RelayError::PrepareServerMessage{std::move(packet)};
        co_return co_await backend_lost(exchange, &buffer, false, std::move(cause));
    }

    // 5. The rest of the exchange to the client, in one write.
    if (auto failed = co_await flush_to_client(buffer, client)) {
        co_return std::unexpected(RelayError::Relay{MessageError::FlushingError{std::move(*failed)}});
    }
    if (!input.inside_message()) {
        buffer = RelayBuffer(std::span<std::byte>(), true);
        input.chunk.reset();
    }
    apply_marks(relay, backend);

    // 6. Keep the backend, or give it back to the pool.
    const bool kept = keeps_backend(relay);
    TYRN_LOG_DEBUG(target, "Transferred data from {} to client {}; keeping session: {}", backend.description(),
                   relay.args.client_description, kept);
    ClientToServer next;
    if (kept) {
        next.backend = std::move(backend);
    }
    // The batch is done with: its copy's storage serves the next one.
    if (exchange.copy) {
        give_back_message_copy(std::move(*exchange.copy));
    }
    co_return RelayState(std::move(next));
}

}  // namespace relay::detail
