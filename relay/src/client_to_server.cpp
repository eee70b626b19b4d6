// The client-to-server step: one batch of client messages to a backend.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "logging/logger.hpp"
#include "msg_relay/query_hash.hpp"
#include "protocol/message_kind.hpp"
#include "relay/readiness.hpp"
#include "runtime/hand_over.hpp"
#include "runtime/select.hpp"
#include "servers_pool/server/backend.hpp"
#include "steps.hpp"

namespace relay::detail {

namespace {

namespace pool = servers_pool::pool;
using msg_relay::MessageError;
using msg_relay::MessageHeader;
using msg_relay::RelayBuffer;
using protocol::FrontendMessageKind;

constexpr std::string_view read_only_marker = "/*tyrn:readonly*/";

// The request kind a message decides on when no backend is held, and the
// statement hash it asks by.
struct RequestChoice {
    pool::BackendRequestKind kind = pool::BackendRequestKind::read_write();
    std::optional<std::uint64_t> hash;
};

bool starts_with_bytes(std::span<const std::byte> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool starts_transaction(std::string_view text) {
    const auto begins = [&](std::string_view prefix) {
        if (text.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char c = text[i];
            const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            if (upper != prefix[i]) return false;
        }
        return true;
    };
    return begins("BEGIN") || begins("START TRANSACTION");
}

boost::asio::awaitable<errors::Result<RequestChoice, RelayError>> choose_request(RelayBuffer& buffer,
                                                                                 const MessageHeader& header,
                                                                                 FrontendMessageKind kind,
                                                                                 connection::ConnectionStream& client) {
    RequestChoice choice;
    if (kind != FrontendMessageKind::Parse && kind != FrontendMessageKind::Query) {
        co_return choice;
    }
    if (kind == FrontendMessageKind::Query && header.body_length >= read_only_marker.size()) {
        const std::uint64_t wanted = header.header_length + read_only_marker.size();
        auto pulled = co_await buffer.pull(client, wanted, std::nullopt);
        if (!pulled) {
            co_return std::unexpected(RelayError::Relay{MessageError::BodyError{std::move(pulled.error())}});
        }
        if (starts_with_bytes(buffer.buffer_window(wanted).subspan(header.header_length), read_only_marker)) {
            choice.kind = pool::BackendRequestKind::read_only();
            co_return choice;
        }
    }
    auto text = co_await msg_relay::query_text(buffer, header, kind, client);
    if (!text) {
        // A statement larger than the buffer cannot be looked at: it goes
        // to a read-write backend like any statement we cannot classify.
        const msg_relay::BufferError* pull_error = text.error().buffer_error();
        if (pull_error != nullptr && (pull_error->kind() == msg_relay::BufferError::Kind::BufferTooSmall ||
                                      pull_error->kind() == msg_relay::BufferError::Kind::NotEnoughSpace)) {
            co_return choice;
        }
        co_return std::unexpected(RelayError::Relay{std::move(text.error())});
    }
    if (kind == FrontendMessageKind::Parse && text->starts_with(read_only_marker)) {
        choice.kind = pool::BackendRequestKind::read_only();
        co_return choice;
    }
    if (starts_transaction(*text)) {
        co_return choice;
    }
    if (auto normalized = msg_relay::normalized_query_text(*text)) {
        const std::uint64_t hash = msg_relay::query_hash(*normalized);
        choice.kind = pool::BackendRequestKind::query_hash(hash);
        choice.hash = hash;
    }
    co_return choice;
}

// A Query or Parse not wholly at hand, looked at for a call of set_config
// (ExchangeTracker::client_statement): read in full first when it fits the
// buffer; of a larger one, what the buffer holds.
boost::asio::awaitable<errors::Result<void, RelayError>> look_at_whole_statement(Relay& relay, RelayBuffer& buffer,
                                                                                 const MessageHeader& header,
                                                                                 connection::ConnectionStream& client) {
    const std::uint64_t total = header.header_length + header.body_length;
    auto pulled = co_await buffer.pull(client, total, std::nullopt);
    if (!pulled && pulled.error().kind() != msg_relay::BufferError::Kind::BufferTooSmall &&
        pulled.error().kind() != msg_relay::BufferError::Kind::NotEnoughSpace) {
        co_return std::unexpected(RelayError::Relay{MessageError::BodyError{std::move(pulled.error())}});
    }
    const std::uint64_t seen = std::min(buffer.readable_len(), total);
    relay.tracker.client_statement(buffer.buffer_window(seen).subspan(header.header_length));
    co_return errors::Result<void, RelayError>{};
}

// A failed write towards the backend ends the relay: some of the batch may
// have reached the server and run, so it never goes to another backend.
// The client, between messages of its own, is told that the server
// connection was lost.
boost::asio::awaitable<errors::Result<RelayState, RelayError>> after_backend_error(Relay& relay, PooledBackend& backend,
                                                                                   MessageError error) {
    if (error.is_buffer_failure(msg_relay::BufferError::Kind::Writing)) {
        backend.backend().up_down.report_server_down();
        backend.close_mark = true;
        co_await send_backend_lost(relay);
    }
    co_return std::unexpected(RelayError::Relay{std::move(error)});
}

// How the step's first read of the client went.
enum class FirstRead {
    // Bytes (or the end of the stream, or its failure) are in the buffer.
    Input,
    // The client has sent nothing yet; no chunk is held.
    Nothing,
    // Not tried (a TLS client, or no chunk free): the wait asks first.
    NotTried,
};

// One read of the client without waiting, into a free chunk that stays
// with the step when it brings something. Not made when the socket's
// reactor knows that nothing came since the last read drained it: bytes
// that came unseen since then end the wait at the reactor's next turn.
FirstRead read_input_at_hand(Relay& relay, std::optional<async_fixed_arena::ArenaChunk>& chunk, RelayBuffer& buffer,
                             std::optional<msg_relay::BufferError>& failure) {
    connection::ConnectionStream& client = *relay.args.client;
    if (client.is_tls()) {
        return FirstRead::NotTried;
    }
    if (!client.may_have_input()) {
        return FirstRead::Nothing;
    }
    chunk = relay.args.arena->try_take_chunk();
    if (!chunk) {
        return FirstRead::NotTried;
    }
    buffer = RelayBuffer(chunk->bytes(), true);
    auto read = buffer.pull_now(client, msg_relay::typed_header_length);
    if (read && !*read) {
        failure = std::move(read->error());
    }
    if (read || buffer.readable_len() > 0) {
        return FirstRead::Input;
    }
    chunk.reset();
    buffer = RelayBuffer(std::span<std::byte>(), true);
    return FirstRead::Nothing;
}

// A relay goes home only from a worker that holds more than this many tasks
// more than its home: a difference of a task or two is the normal flux of
// hand-offs, not a crowd.
constexpr std::size_t home_slack = 2;

// How often a relay looks at going home. Hand-offs take relays to the
// workers that hold backends, and a worker that lost all of its relays
// gets none back: left alone, a steady load gathers onto a few workers over
// tens of seconds, and clients that waited for new backends together (after
// the backends were closed for age) all go to the workers that opened them.
// A look this seldom undoes that within a second and costs the hand-offs of
// a busy relay next to nothing: going home on every exchange moved every
// client socket twice per transaction.
constexpr std::chrono::milliseconds home_look_interval{1000};

// Between exchanges, while the client has not spoken: the relay goes back to
// the worker it started on when the one a hand-off left it on holds several
// tasks more; true when it did.
boost::asio::awaitable<bool> move_back_home(Relay& relay) {
    if (!relay.home_worker) {
        co_return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < relay.next_home_look) {
        co_return false;
    }
    relay.next_home_look = now + home_look_interval;
    if (!co_await runtime::move_back(relay.args.relay_task, *relay.home_worker, home_slack)) {
        co_return false;
    }
    TYRN_LOG_DEBUG(target, "{} went back to worker {}", relay.args.client_description, *relay.home_worker);
    co_await adopt_client_stream(relay);
    co_return true;
}

}  // namespace

boost::asio::awaitable<errors::Result<RelayState, RelayError>> relay_client_to_server(Relay& relay,
                                                                                      ClientToServer state) {
    connection::ConnectionStream& client = *relay.args.client;
    std::optional<PooledBackend> backend = std::move(state.backend);
    // The held backend's wait, when the client speaks first: it goes on into
    // the server step, where the reply completes it (no second re-arming of
    // the socket per statement inside a transaction).
    std::unique_ptr<StreamReadable> backend_wait;
    std::optional<MessageCopy> old_copy = std::move(state.copy);
    if (!old_copy) {
        relay.repeating = false;
    }

    // 1. The client's next message is often there already (a client woken
    // by the reply on this relay's CPU answers before the relay gets here):
    // one read into a free chunk takes it, without a wait. Otherwise wait
    // for the client without a buffer. A held backend may still have
    // replies for the client (a batch closed by Flush, notifications):
    // whichever side speaks first is served first. The held backend's
    // reply is seldom there already: only the client is asked first.
    std::optional<async_fixed_arena::ArenaChunk> chunk;
    RelayBuffer buffer(std::span<std::byte>(), true);
    std::optional<msg_relay::BufferError> input_failure;
    if (!old_copy) {
        TYRN_LOG_DEBUG(target, "Waiting for {}", relay.args.client_description);
        const FirstRead first = read_input_at_hand(relay, chunk, buffer, input_failure);
        FirstLook look = first == FirstRead::Nothing ? FirstLook::WaitOnly : FirstLook::AskFirst;
        if (first != FirstRead::Input && !backend && co_await move_back_home(relay)) {
            look = FirstLook::AskFirst;  // what came during the move is asked for
        }
        if (first != FirstRead::Input && backend && !relay.tracker.settled()) {
            // The backend still owes replies: the server step waits for
            // them, for the client and for its cancel requests at once.
            ServerToClient next{std::nullopt, std::move(*backend), std::nullopt, nullptr};
            co_return RelayState(std::move(next));
        }
        if (first != FirstRead::Input) {
            StreamReadable client_input(client, look);
            if (backend) {
                backend_wait = std::make_unique<StreamReadable>(backend->stream(), FirstLook::WaitOnly,
                                                                AfterSelect::KeepWaiting);
                auto ready = co_await runtime::select(client_input, *backend_wait);
                if (ready.index() == 1) {
                    backend_wait.reset();
                    ServerToClient next{std::nullopt, std::move(*backend), std::nullopt, nullptr};
                    co_return RelayState(std::move(next));
                }
                if (!std::get<0>(ready)) {
                    co_return std::unexpected(RelayError::Wait{std::move(std::get<0>(ready).error())});
                }
            } else {
                auto ready = co_await runtime::select(client_input);
                if (!std::get<0>(ready)) {
                    co_return std::unexpected(RelayError::Wait{std::move(std::get<0>(ready).error())});
                }
            }
        }
    }

    // 2. Cancel requests that came between exchanges have nothing to cancel;
    // while a request runs, the server step forwards them.
    if (!backend || relay.tracker.settled()) {
        while (relay.args.cancel.try_recv()) {
        }
    }

    // The client's stream ended or failed on the first read: the header
    // fetch fails with it.
    if (input_failure) {
        co_return std::unexpected(
            RelayError::PrepareClientMessage{ClientPacketError::FetchHeader{std::move(*input_failure)}});
    }

    // 3. Without a backend the first message decides (below): a client that
    // only says goodbye needs no backend at all.
    const bool held_at_start = backend.has_value();

    // 5. The step's buffer, unless the first read took one.
    if (!chunk) {
        chunk = relay.args.arena->try_take_chunk();
        if (!chunk) {
            async_fixed_arena::ArenaChunk taken = co_await relay.args.arena->take_chunk();
            chunk.emplace(std::move(taken));
        }
        buffer = RelayBuffer(chunk->bytes(), true);
    }

    // 6. The copy that lets the batch go to another backend when a read-only
    // replica refuses it: only for a batch that starts without a backend in
    // `LoadBalancer` mode and is not itself a repetition.
    std::optional<MessageCopy> copy;
    if (relay.args.mode == RelayMode::LoadBalancer && !held_at_start && !old_copy) {
        copy.emplace(take_message_copy());
    }

    // 7. A repetition parses and sends the saved batch again.
    if (old_copy && !buffer.load_copy(std::span<const std::byte>(*old_copy))) {
        co_return std::unexpected(RelayError::Relay{
            MessageError::BodyError{msg_relay::BufferError::BufferTooSmall{buffer.capacity(), old_copy->size()}}});
    }

    std::optional<std::uint64_t> statement_hash;
    for (;;) {
        // Pipelined messages read at once need no stream, nor a coroutine
        // frame, to be taken apart and passed on.
        errors::Result<std::span<const std::byte>, msg_relay::BufferError> header_bytes = std::span<const std::byte>();
        if (auto now = msg_relay::header_now(buffer, client, msg_relay::typed_header_length)) {
            header_bytes = std::move(*now);
        } else {
            header_bytes = co_await msg_relay::fetch_header(buffer, client, msg_relay::typed_header_length);
        }
        if (!header_bytes) {
            co_return std::unexpected(
                RelayError::PrepareClientMessage{ClientPacketError::FetchHeader{std::move(header_bytes.error())}});
        }
        const msg_relay::TypedHeader typed = msg_relay::typed_header(*header_bytes);
        auto kind = protocol::frontend_message_kind(typed.type);
        if (!kind) {
            co_return std::unexpected(RelayError::PrepareClientMessage{ClientPacketError::InvalidKind{typed.type}});
        }
        if (typed.raw_length < 4) {
            co_return std::unexpected(
                RelayError::PrepareClientMessage{ClientPacketError::InvalidLength{typed.raw_length}});
        }
        const MessageHeader header{true, msg_relay::typed_header_length,
                                   static_cast<std::uint64_t>(typed.raw_length) - 4};

        if (!backend && *kind == FrontendMessageKind::Terminate) {
            TYRN_LOG_DEBUG(msg_relay::detail::message_target, "Discarding message (body len = {})", header.body_length);
            TYRN_LOG_DEBUG(target, "Transferred data from {}", relay.args.client_description);
            co_return RelayState(Finished{});
        }
        if (!backend) {
            errors::Result<RequestChoice, RelayError> choice = RequestChoice{};
            if (relay.args.mode == RelayMode::LoadBalancer) {
                choice = co_await choose_request(buffer, header, *kind, client);
            }
            if (!choice) {
                co_return std::unexpected(std::move(choice.error()));
            }
            auto obtained = co_await obtain_backend(relay, choice->kind);
            if (!obtained) {
                co_return std::unexpected(std::move(obtained.error()));
            }
            backend.emplace(std::move(*obtained));
            statement_hash = choice->hash;
            if (copy && backend->role() != servers_pool::pool::BackendRole::Replica) {
                give_back_message_copy(std::move(*copy));
                copy.reset();
            }
        }
        TYRN_LOG_DEBUG(target, "Backend type {}, address {}, {}", role_name(backend->role()),
                       backend->backend().address,
                       servers_pool::server::fmt_backend_pid(backend->backend().cancel_key));

        connection::ConnectionStream& server = backend->stream();
        if (*kind == FrontendMessageKind::Terminate) {
            buffer.set_eager_read(false);
            auto discarded = co_await msg_relay::discard_message(buffer, header, client);
            if (!discarded) {
                co_return std::unexpected(RelayError::Relay{MessageError::BodyError{std::move(discarded.error())}});
            }
            auto flushed = co_await buffer.flush(server, copy ? &*copy : nullptr);
            if (!flushed) {
                MessageError error = MessageError::FlushingError{std::move(flushed.error())};
                co_return co_await after_backend_error(relay, *backend, std::move(error));
            }
            TYRN_LOG_DEBUG(target, "Transferred data from {}", relay.args.client_description);
            co_return RelayState(Finished{});
        }
        if (*kind == FrontendMessageKind::Query || *kind == FrontendMessageKind::Parse) {
            const std::uint64_t total = header.header_length + header.body_length;
            if (buffer.readable_len() >= total) {
                relay.tracker.client_statement(buffer.buffer_window(total).subspan(header.header_length));
            } else if (auto looked = co_await look_at_whole_statement(relay, buffer, header, client); !looked) {
                co_return std::unexpected(std::move(looked.error()));
            }
        }
        relay.tracker.client_message(*kind);
        apply_marks(relay, *backend);
        if (*kind == FrontendMessageKind::CopyData) {
            if (!msg_relay::relay_message_at_hand(buffer, header)) {
                // Inside the message: a failure leaves the backend's stream
                // at no known place.
                backend->close_mark = true;
                auto relayed = co_await msg_relay::relay_message(buffer, header, client, server, nullptr);
                if (!relayed) {
                    co_return std::unexpected(RelayError::Relay{MessageError::BodyError{std::move(relayed.error())}});
                }
                apply_marks(relay, *backend);
            }
            continue;
        }
        if (!msg_relay::relay_message_at_hand(buffer, header)) {
            backend->close_mark = true;
            auto relayed = co_await msg_relay::relay_message(buffer, header, client, server, copy ? &*copy : nullptr);
            apply_marks(relay, *backend);
            if (!relayed) {
                backend->close_mark = true;
                // A failed write is the batch's flush on the way; anything
                // else is reading the client.
                auto error = relayed.error().kind() == msg_relay::BufferError::Kind::Writing
                                 ? MessageError(MessageError::FlushingError{std::move(relayed.error())})
                                 : MessageError(MessageError::BodyError{std::move(relayed.error())});
                co_return co_await after_backend_error(relay, *backend, std::move(error));
            }
        }
        // A batch too large for one buffer cannot be loaded again: no copy.
        if (copy && copy->size() > buffer.capacity()) {
            copy.reset();
        }
        if (buffer.readable_len() > 0) {
            continue;
        }
        break;
    }

    // 10. Switch to the backend's replies.
    errors::Result<std::uint64_t, msg_relay::BufferError> flushed = std::uint64_t{0};
    if (auto now = buffer.flush_now(backend->stream(), copy ? &*copy : nullptr)) {
        flushed = std::move(*now);
    } else {
        flushed = co_await buffer.flush(backend->stream(), copy ? &*copy : nullptr);
    }
    if (!flushed) {
        MessageError error = MessageError::FlushingError{std::move(flushed.error())};
        co_return co_await after_backend_error(relay, *backend, std::move(error));
    }
    if (copy && copy->size() > buffer.capacity()) {
        copy.reset();
    }
    TYRN_LOG_DEBUG(target, "Transferred data from {}", relay.args.client_description);
    ServerToClient next{statement_hash, std::move(*backend), old_copy ? std::move(old_copy) : std::move(copy),
                        std::move(backend_wait)};
    co_return RelayState(std::move(next));
}

}  // namespace relay::detail
