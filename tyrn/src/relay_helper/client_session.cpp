// The session task of one client: handshake, cancel routing, relay, and
// the log line of every way a session ends.
#include "tyrn/relay_helper/client_session.hpp"

#include <utility>
#include <variant>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "c_strings/byte_text.hpp"
#include "connection/socket_options.hpp"
#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/time.hpp"
#include "tyrn/handshake/client_handshake.hpp"

namespace tyrn::relay_helper {

namespace {

constexpr const char* log_target = "tyrn::relay_helper";

using handshake::HandshakeError;
using handshake::HandshakeOutcome;

// Routes one CancelRequest; nothing is written to the cancelling client.
void route_cancel(const handshake::CancelRegistry& registry, const handshake::HandshakeCancel& request) {
    const handshake::CancelKey key{request.process_id, request.secret_key};
    auto found = handshake::find_cancel_sender(registry, key);
    if (std::holds_alternative<handshake::CancelNotFound>(found)) {
        TYRN_LOG_WARN(log_target, "Cancel request for pid {} key {} received, but we don't have such a transmission",
                      key.process_id, key.secret_key);
        return;
    }
    if (std::holds_alternative<handshake::CancelNotArmed>(found)) {
        TYRN_LOG_WARN(log_target, "Cancel request for pid {} key {} received, but we haven't registered it yet",
                      key.process_id, key.secret_key);
        return;
    }
    // A signal still pending cancels as well as a second one would: the extra
    // one is dropped rather than kept waiting with its connection.
    auto sent = std::get<handshake::CancelArmed>(found).sender.try_send(std::monostate{});
    if (!sent && sent.error().kind() == runtime::mpsc::TrySendError<std::monostate>::Kind::Full) {
        TYRN_LOG_DEBUG(log_target, "Cancel request for pid {} key {} joins the one already pending", key.process_id,
                       key.secret_key);
    }
}

// One place for every way a ready client's session ends.
enum class SessionEnd { Finished, Failed, Interrupted };

// The description's short form is built only for a line that is written.
void log_session_end(SessionEnd end, const ClientDescription& description, const errors::Error* error) {
    switch (end) {
        case SessionEnd::Finished:
            TYRN_LOG_DEBUG(log_target, "Relaying data from {} terminated successfully",
                           fmt_client_identity(description));
            break;
        case SessionEnd::Failed:
            TYRN_LOG_WARN(log_target, "Relaying data from {} terminated with error: {}",
                          fmt_client_identity(description), errors::ErrorChain{*error});
            break;
        case SessionEnd::Interrupted:
            TYRN_LOG_INFO(log_target, "Interrupting the relay process since abort has been requested");
            break;
    }
}


}  // namespace

std::string fmt_client_description(const ClientDescription& description) {
    std::string text = fmt::format("client {} (db = {}", c_strings::lossy_utf8(description.user->bytes()),
                                   c_strings::lossy_utf8(description.database->bytes()));
    if (description.application_name) {
        text += fmt::format(", app \"{}\"", *description.application_name);
    }
    text += fmt::format(") from {}", description.peer);
    return text;
}

std::string fmt_client_identity(const ClientDescription& description) {
    return handshake::fmt_client_identity(description.peer, *description.user, *description.database,
                                          description.application_name);
}

boost::asio::awaitable<void> run_client_session(SessionArgs args) {
    auto own_task = co_await args.task_handle->recv();
    args.task_handle.reset();
    if (!own_task) {
        TYRN_LOG_ERROR(log_target, "The task handle sender has somehow disappeared");
        co_return;
    }
    // Accepted on the listener's worker, served on this one.
    if (auto adopted = co_await connection::adopt_stream(args.stream); !adopted) {
        TYRN_LOG_ERROR(log_target, "Can't move the client's socket {} to its worker: {}", args.peer,
                       errors::ErrorChain{adopted.error()});
        co_return;
    }
    TYRN_LOG_DEBUG(log_target, "Initializing handshake with client {}", args.peer);
    std::optional<async_fixed_arena::ArenaChunk> chunk(co_await args.arena->take_chunk());
    TYRN_LOG_DEBUG(log_target, "Acquired temporary buffer (len = {})", chunk->size());
    auto key = handshake::CancelKeyGuard::draw(args.cancel_registry);
    if (!key) {
        TYRN_LOG_ERROR(log_target, "Unable to draw a cancel key for client {}", args.peer);
        co_return;
    }

    handshake::HandshakeInputs inputs;
    inputs.buffer = chunk->bytes();
    inputs.server_version = args.pool.read_shared_slot();
    inputs.cancel_key = key->key();
    inputs.tls = args.tls ? &*args.tls : nullptr;
    inputs.auth_users = args.auth_users.get();
    inputs.user_databases = args.user_databases.get();
    // Shared with the relay's task, which may end a little after an interrupted session.
    auto stream = std::make_shared<connection::ConnectionStream>(std::move(args.stream));
    auto running = handshake::client_handshake(*stream, args.peer, inputs);
    const auto deadline = runtime::Clock::now() + args.handshake_limit;
    auto bounded = co_await runtime::timeout_at(deadline, std::move(running));
    // A read cut by the deadline may still end the handshake with its own
    // error: past the deadline, every failure is the time limit's.
    errors::Result<HandshakeOutcome, HandshakeError> outcome =
        bounded && (*bounded || runtime::Clock::now() < deadline)
            ? std::move(*bounded)
            : errors::Result<HandshakeOutcome, HandshakeError>(
                  std::unexpected(HandshakeError(HandshakeError::TimedOut{args.handshake_limit})));
    // The chunk serves the start-up only; it goes back before anything waits again.
    chunk.reset();

    // A handshake that the session's cancellation cut short (the runtime's
    // shutdown) did not fail: the client just goes.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (!outcome && cancellation.cancelled() != boost::asio::cancellation_type::none) {
        TYRN_LOG_DEBUG(log_target, "Client {} startup sequence interrupted", args.peer);
    } else if (!outcome) {
        TYRN_LOG_WARN(log_target, "Client {} startup sequence failed: {}", args.peer,
                      errors::ErrorChain{outcome.error()});
    } else if (const auto* cancel = std::get_if<handshake::HandshakeCancel>(&outcome->value)) {
        route_cancel(*args.cancel_registry, *cancel);
    } else {
        auto& ready = std::get<handshake::HandshakeReady>(outcome->value);
        ClientDescription description{std::move(ready.application_name), args.peer,
                                      std::make_shared<const c_strings::CString>(std::move(ready.user)),
                                      std::make_shared<const c_strings::CString>(std::move(ready.database))};
        TYRN_LOG_DEBUG(log_target, "Ready to read data from {}", fmt_client_identity(description));
        auto [cancel_tx, cancel_rx] = handshake::new_cancel_channel();
        handshake::attach_cancel_sender(*args.cancel_registry, key->key(), std::move(cancel_tx));
        auto [relay_task_tx, relay_task_rx] = runtime::oneshot::channel<runtime::AbortHandle>();

        RelayStart start{
            .description = description,
            .stream = stream,
            .pool = std::move(args.pool),
            .arena = args.arena,
            .relay_mode = args.relay_mode,
            .client_wait_limit = args.client_wait_limit,
            .cancel = std::move(cancel_rx),
            .session_task = std::move(*own_task),
            .relay_task = std::move(relay_task_rx),
            .settings = std::move(ready.settings),
            .server_version = inputs.server_version,
            .cancel_key = key->key(),
        };
        // The relay runs as a task of its own so that a shutdown can interrupt
        // it; dropping the set aborts it should this session be aborted.
        runtime::TaskSet<errors::Result<void, errors::BoxedError>> relay;
        (void)relay_task_tx.send(relay.spawn(args.relay(std::move(start))));
        auto first = co_await runtime::select(relay, args.shutdown);
        if (first.index() == 1) {
            relay.abort_all();
            (void)co_await relay.join_next();  // the relay has let go of its backend
            log_session_end(SessionEnd::Interrupted, description, nullptr);
        } else if (auto& joined = std::get<0>(first); !joined || !*joined) {
            const runtime::JoinError lost = joined ? joined->error() : runtime::JoinError::cancelled();
            log_session_end(SessionEnd::Failed, description, &lost);
        } else if (auto& relayed = **joined; relayed) {
            log_session_end(SessionEnd::Finished, description, nullptr);
        } else {
            log_session_end(SessionEnd::Failed, description, &relayed.error());
        }
    }
    key->release();
    stream->close();
    args.registration.reset();
}

}  // namespace tyrn::relay_helper
