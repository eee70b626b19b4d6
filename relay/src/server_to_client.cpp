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
    bool cancel_sent = false;
    bool cancel_open = true;

    bool repeatable() const { return copy.has_value() && !relay.repeating && !passed_on; }

    void report_up() {
        // Once per exchange: a large result must not flood the pool actor.
        if (!reported_up) {
            reported_up = true;
            backend.backend().up_down.report_server_up_if_needed();
        }
    }
};

// Waits for the backend (and for the client too when `watch_client`); a
// cancel signal meanwhile goes to the backend's server, once per exchange.
// The outcome is BackendReady, BackendFailed or ClientReady.
boost::asio::awaitable<Waited> await_backend(Exchange& exchange, bool watch_client) {
    for (;;) {
        const bool watch_cancel = exchange.cancel_open && !exchange.cancel_sent;
        if (watch_client) {
            exchange.backend_wait.reset();
        }
        Waited waited = co_await wait_for_backend(exchange.relay, exchange.backend, exchange.backend_wait.get(),
                                                  watch_client, watch_cancel);
        if (waited.outcome == WaitOutcome::Cancel) {
            exchange.cancel_sent = true;
            co_await servers_pool::server::cancel_with_timeout(exchange.backend.backend(), cancel_limit, true);
            continue;
        }
        if (waited.outcome == WaitOutcome::CancelClosed) {
            exchange.cancel_open = false;
            continue;
        }
        exchange.backend_wait.reset();
        co_return waited;
    }
}

// Ends the step as a repetition on another backend, or, when the batch may
// not run again, the relay with `cause` after telling the client.
boost::asio::awaitable<errors::Result<RelayState, RelayError>> repeat_or_end(Exchange& exchange, RelayBuffer* buffer,
                                                                             std::optional<RelayError> cause) {
    if (exchange.repeatable()) {
        TYRN_LOG_INFO(target, "Repeating message on another backend");
        exchange.relay.repeating = true;
        exchange.relay.unsynced = false;
        ClientToServer next;
        next.copy = std::move(exchange.copy);
        co_return RelayState(std::move(next));
    }
    TYRN_LOG_INFO(target, "A message isn't repeatable on another server");
    if (buffer != nullptr) {
        // What the client was owed so far, then why nothing more comes.
        (void)co_await buffer->flush(*exchange.relay.args.client, nullptr);
    }
    co_await send_backend_lost(exchange.relay);
    if (!cause) {
        cause = RelayError::PrepareServerMessage{ClientPacketError::InvalidKind{}};
    }
    co_return std::unexpected(std::move(*cause));
}

// The wait for the backend failed: report it down, repeat when allowed.
boost::asio::awaitable<errors::Result<RelayState, RelayError>> backend_wait_failed(Exchange& exchange,
                                                                                   RelayBuffer* buffer,
                                                                                   errors::IoError error) {
    TYRN_LOG_WARN(target, "Backend address {}, {} waiting error: {}", exchange.backend.backend().address,
                  pid_text(exchange.backend), error);
    exchange.backend.backend().up_down.report_server_down();
    RelayError cause = RelayError::Wait{std::move(error)};
    co_return co_await repeat_or_end(exchange, buffer, std::move(cause));
}

// A failure of passing one message on: reading the backend failed (report,
// repeat when allowed) or writing the client did (the relay ends).
boost::asio::awaitable<errors::Result<RelayState, RelayError>> backend_to_client_error(Exchange& exchange,
                                                                                       RelayBuffer& buffer,
                                                                                       MessageError error) {
    if (!error.is_buffer_failure(BufferError::Kind::Reading)) {
        co_return std::unexpected(RelayError::Relay{std::move(error)});
    }
    TYRN_LOG_WARN(target, "backend to client  address {}, {} relay error {}", exchange.backend.backend().address,
                  pid_text(exchange.backend), error.message());
    exchange.backend.backend().up_down.report_server_down();
    RelayError cause = RelayError::Relay{std::move(error)};
    co_return co_await repeat_or_end(exchange, &buffer, std::move(cause));
}

MessageError relay_failure(BufferError error) {
    if (error.kind() == BufferError::Kind::Writing) {
        return MessageError::FlushingError{std::move(error)};
    }
    return MessageError::BodyError{std::move(error)};
}

// Room to read a whole message of `length` bytes: pending bytes go to the
// client first when they leave too little.
boost::asio::awaitable<errors::Result<void, BufferError>> room_for_message(RelayBuffer& buffer,
                                                                           connection::ConnectionStream& client,
                                                                           std::uint64_t length) {
    const std::uint64_t missing = length > buffer.readable_len() ? length - buffer.readable_len() : 0;
    if (buffer.room_after_compact() >= missing || buffer.pending_len() == 0) {
        co_return errors::Result<void, BufferError>{};
    }
    auto flushed = co_await buffer.flush(client, nullptr);
    if (!flushed) {
        co_return std::unexpected(std::move(flushed.error()));
    }
    buffer.compact();
    co_return errors::Result<void, BufferError>{};
}

bool is_retry_state(pg::SqlState state) {
    return state == pg::SqlState(pg::sql_state::InvalidTransactionState::ReadOnlySqlTransaction) ||
           state == pg::SqlState(pg::sql_state::OperatorIntervention::AdminShutdown) ||
           state == pg::SqlState(pg::sql_state::OperatorIntervention::CannotConnectNow);
}

}  // namespace

boost::asio::awaitable<errors::Result<RelayState, RelayError>> relay_server_to_client(Relay& relay,
                                                                                      ServerToClient state) {
    PooledBackend backend = std::move(state.backend);
    Exchange exchange{relay, backend, state.statement_hash, std::move(state.copy), std::move(state.backend_wait)};
    connection::ConnectionStream& client = *relay.args.client;
    TYRN_LOG_DEBUG(target, "Waiting for a response from {}", backend.description());

    // 2. Wait for the backend's reply; a cancel request goes to its server.
    // When nothing is owed for sure, the client may speak first instead.
    {
        const bool open_ended = backend.owed_ready_for_query == 0;
        Waited waited = co_await await_backend(exchange, open_ended);
        if (waited.outcome == WaitOutcome::ClientReady) {
            ClientToServer next;
            next.backend = std::move(backend);
            co_return RelayState(std::move(next));
        }
        if (waited.outcome == WaitOutcome::BackendFailed) {
            co_return co_await backend_wait_failed(exchange, nullptr, std::move(*waited.error));
        }
    }

    // 3. The reply has begun.
    backend.request_running = false;
    std::optional<async_fixed_arena::ArenaChunk> chunk = relay.args.arena->try_take_chunk();
    if (!chunk) {
        async_fixed_arena::ArenaChunk taken = co_await relay.args.arena->take_chunk();
        chunk.emplace(std::move(taken));
    }
    RelayBuffer buffer(chunk->bytes(), true);
    connection::ConnectionStream& server = backend.stream();

    bool keep = false;
    for (;;) {
        // Everything owed is here: the backend sends more only for a batch
        // closed by Flush, so the client gets what there is and may go on.
        if (backend.owed_ready_for_query == 0 && buffer.readable_len() < msg_relay::typed_header_length) {
            errors::Result<std::uint64_t, BufferError> flushed = std::uint64_t{0};
            if (auto now = buffer.flush_now(client, nullptr)) {
                flushed = std::move(*now);
            } else {
                flushed = co_await buffer.flush(client, nullptr);
            }
            if (!flushed) {
                co_return std::unexpected(RelayError::Relay{MessageError::FlushingError{std::move(flushed.error())}});
            }
            buffer.compact();
            if (buffer.readable_len() == 0) {
                Waited waited = co_await await_backend(exchange, true);
                if (waited.outcome == WaitOutcome::ClientReady) {
                    keep = true;
                    break;
                }
                if (waited.outcome == WaitOutcome::BackendFailed) {
                    co_return co_await backend_wait_failed(exchange, &buffer, std::move(*waited.error));
                }
            }
        }

        // Most replies arrive whole in one read: their messages need no
        // stream, nor a coroutine frame, to be taken apart and passed on.
        errors::Result<std::span<const std::byte>, BufferError> header_bytes = std::span<const std::byte>();
        if (auto now = msg_relay::header_now(buffer, server, msg_relay::typed_header_length)) {
            header_bytes = std::move(*now);
        } else {
            header_bytes = co_await msg_relay::fetch_header(buffer, server, msg_relay::typed_header_length);
        }
        if (!header_bytes) {
            const bool read_failed = header_bytes.error().kind() == BufferError::Kind::Reading;
            ClientPacketError packet = ClientPacketError::FetchHeader{std::move(header_bytes.error())};
            if (!read_failed) {
                co_return std::unexpected(RelayError::PrepareServerMessage{std::move(packet)});
            }
            TYRN_LOG_WARN(target, "Backend to client address {}, {} prepare packet error: {}",
                          backend.backend().address, pid_text(backend), errors::ErrorChain{packet});
            backend.backend().up_down.report_server_down();
            RelayError cause = RelayError::PrepareServerMessage{std::move(packet)};
            co_return co_await repeat_or_end(exchange, &buffer, std::move(cause));
        }
        const msg_relay::TypedHeader typed = msg_relay::typed_header(*header_bytes);
        auto kind = protocol::backend_message_kind(typed.type);
        if (!kind) {
            co_return std::unexpected(RelayError::PrepareServerMessage{ClientPacketError::InvalidKind{}});
        }
        if (typed.raw_length < 4) {
            co_return std::unexpected(
                RelayError::PrepareServerMessage{ClientPacketError::InvalidLength{typed.raw_length}});
        }
        const MessageHeader header{true, msg_relay::typed_header_length,
                                   static_cast<std::uint64_t>(typed.raw_length) - 4};
        const std::uint64_t message_length = header.body_length + header.header_length;

        if (*kind == BackendMessageKind::ErrorResponse || *kind == BackendMessageKind::ReadyForQuery) {
            std::span<const std::byte> whole;
            if (buffer.readable_len() >= message_length) {
                whole = buffer.buffer_window(message_length);
            } else {
                auto room = co_await room_for_message(buffer, client, message_length);
                if (!room) {
                    co_return std::unexpected(RelayError::Relay{MessageError::FlushingError{std::move(room.error())}});
                }
                msg_relay::ReadRequest request{std::nullopt, message_length};
                auto read = co_await msg_relay::read_message(buffer, request, server);
                if (!read) {
                    MessageError error = MessageError::BodyError{std::move(read.error())};
                    co_return co_await backend_to_client_error(exchange, buffer, std::move(error));
                }
                whole = *read;
            }
            const std::span<const std::byte> body = whole.subspan(header.header_length);
            if (*kind == BackendMessageKind::ErrorResponse) {
                bool retry = false;
                auto parsed = pg::parse_error_response(body);
                if (!parsed) {
                    TYRN_LOG_WARN(target, "Received an error response, but unable to parse it: {}", parsed.error());
                } else if (parsed->sqlstate_code ==
                           pg::SqlState(pg::sql_state::InvalidTransactionState::ReadOnlySqlTransaction)) {
                    if (backend.role() == servers_pool::pool::BackendRole::Replica && exchange.statement_hash) {
                        relay.args.pool.report_not_read_only(*exchange.statement_hash);
                    }
                    backend.needs_reset = false;
                    retry = true;
                } else if (is_retry_state(parsed->sqlstate_code)) {
                    TYRN_LOG_WARN(target, "A server address {}, {} is stopping {}", backend.backend().address,
                                  pid_text(backend), *parsed);
                    retry = true;
                }
                if (retry && exchange.repeatable()) {
                    co_return co_await repeat_or_end(exchange, &buffer, std::nullopt);
                }
                if (!msg_relay::relay_message_at_hand(buffer, header)) {
                    auto relayed = co_await msg_relay::relay_message(buffer, header, server, client, nullptr);
                    if (!relayed) {
                        co_return co_await backend_to_client_error(exchange, buffer,
                                                                   relay_failure(std::move(relayed.error())));
                    }
                }
                exchange.passed_on = true;
                continue;
            }
            // ReadyForQuery.
            if (body.empty()) {
                co_return std::unexpected(RelayError::EmptyReadyForQuery{});
            }
            const auto status = std::to_integer<std::uint8_t>(body[0]);
            const auto readiness = protocol::parse_readiness(status);
            if (!readiness) {
                co_return std::unexpected(RelayError::UnknownReadyForQuery{status});
            }
            if (!msg_relay::relay_message_at_hand(buffer, header)) {
                auto relayed = co_await msg_relay::relay_message(buffer, header, server, client, nullptr);
                if (!relayed) {
                    co_return co_await backend_to_client_error(exchange, buffer,
                                                               relay_failure(std::move(relayed.error())));
                }
            }
            exchange.passed_on = true;
            // A session-mode client may leave any state on its backend.
            backend.needs_reset = backend.keep_mark || relay.args.mode == RelayMode::Session ||
                                  *readiness != protocol::Readiness::Idle;
            if (backend.owed_ready_for_query > 0) {
                --backend.owed_ready_for_query;
            } else {
                TYRN_LOG_WARN(target, "The client was not waiting for a ready-for-query message, but we've got one!");
            }
            if (backend.owed_ready_for_query > 0 || relay.unsynced) {
                continue;
            }
            keep = backend.needs_reset;
            break;
        }

        if (!msg_relay::relay_message_at_hand(buffer, header)) {
            auto relayed = co_await msg_relay::relay_message(buffer, header, server, client, nullptr);
            if (!relayed) {
                co_return co_await backend_to_client_error(exchange, buffer, relay_failure(std::move(relayed.error())));
            }
        }
        exchange.passed_on = true;
        exchange.report_up();
        if (*kind == BackendMessageKind::CopyInResponse) {
            if (backend.owed_ready_for_query != 1) {
                TYRN_LOG_WARN(target,
                              "Got copy data message, but the client is waiting for more ({}) ready-for-query "
                              "responses!",
                              backend.owed_ready_for_query);
            }
            keep = true;
            break;
        }
    }

    // 5. The rest of the exchange to the client, in one write.
    errors::Result<std::uint64_t, BufferError> flushed = std::uint64_t{0};
    if (auto now = buffer.flush_now(client, nullptr)) {
        flushed = std::move(*now);
    } else {
        flushed = co_await buffer.flush(client, nullptr);
    }
    if (!flushed) {
        co_return std::unexpected(RelayError::Relay{MessageError::FlushingError{std::move(flushed.error())}});
    }

    // 6. Keep the backend, or give it back to the pool.
    const bool kept = relay.args.mode == RelayMode::Session || keep || relay.unsynced;
    TYRN_LOG_DEBUG(target, "Transferred data from {} to client {}; keeping session: {}", backend.description(),
                   relay.args.client_description, kept);
    ClientToServer next;
    if (kept) {
        next.backend = std::move(backend);
    } else {
        relay.unsynced = false;
    }
    // The batch is done with: its copy's storage serves the next one.
    if (exchange.copy) {
        give_back_message_copy(std::move(*exchange.copy));
    }
    co_return RelayState(std::move(next));
}

}  // namespace relay::detail
