#pragma once
// The relay: carries one authenticated client's messages over pooled
// backends and the replies back, until the client leaves.
//
//   auto [cancel_sender, cancel_receiver] = relay::cancel_channel();
//   relay::Relay relay = relay::new_relay(relay::RelayArgs{...});
//   auto ended = co_await relay::run_relay(relay);   // success: Terminate
//
// The relay passes a batch of client messages (all the client has sent until
// its input runs dry) to a backend, then the backend's replies as they come,
// and turns back to the client whenever it sends more, so a pipeline of any
// length, COPY data or a late Sync always get through; what the backend sends
// reaches the client whenever the backend has nothing more to read at that
// moment. The exchange tracker follows what the backend still owes. In
// `Smart` and `LoadBalancer` mode a backend goes back to the pool only when
// nothing is in flight and it is idle, unless it carries state of the client
// (an open transaction, a prepared statement, LISTEN); in `Session` mode the
// first backend stays for the whole session. A batch goes to a second
// backend only when a read-only replica refused it.
//
// Dropping the relay at any point releases what it holds: its arena chunk
// goes back and the backend returns to the pool with marks that decide
// whether the pool resets it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async_fixed_arena/arena.hpp"
#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "metrics_collector/metric_id.hpp"
#include "msg_relay/relay_buffer.hpp"
#include "relay/exchange_tracker.hpp"
#include "relay/readiness.hpp"
#include "relay/relay_error.hpp"
#include "relay/session_settings.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "servers_pool/pool/pool_handle.hpp"
#include "servers_pool/pool/pooled_backend.hpp"

namespace relay {

enum class RelayMode : std::uint8_t { Smart = 0, Session = 1, LoadBalancer = 2 };

// One CancelRequest routed to this session (the signal carries no data).
using CancelSignal = std::monostate;
using CancelSender = runtime::mpsc::Sender<CancelSignal>;
using CancelReceiver = runtime::mpsc::Receiver<CancelSignal>;
// The session's cancel channel: bounded, capacity 1.
std::pair<CancelSender, CancelReceiver> cancel_channel();

using servers_pool::pool::PooledBackend;
using servers_pool::server::SharedText;

// The batch copy kept to send a batch again to another backend.
using MessageCopy = msg_relay::CopySink;
inline constexpr std::size_t message_copy_capacity = 66560;

// What the session hands to a new relay.
struct RelayArgs {
    // The session's client stream; the session owns it and outlives the relay.
    connection::ConnectionStream* client = nullptr;
    // "client alice (db = shop, app "psql") from 10.0.0.7:51544".
    std::string client_description;
    SharedText user;
    SharedText database;
    servers_pool::pool::PoolHandle pool;
    std::shared_ptr<async_fixed_arena::Arena> arena;
    RelayMode mode = RelayMode::Smart;
    std::chrono::nanoseconds client_wait_limit{std::chrono::seconds(5)};
    CancelReceiver cancel;
    // The session's own task, handed to the pool with each request.
    runtime::AbortHandle session_task;
    // The task the relay runs in. With it, a backend handed over by a
    // relay on another worker takes this relay along to that worker
    // (runtime/hand_over.hpp): its exchange starts there at once, and the
    // client's socket moves there. Empty: the relay stays on its worker.
    runtime::AbortHandle relay_task;
    // The client's session settings; null when it asked for none.
    std::shared_ptr<const SessionSettings> settings;
};

// Between steps: reading the client's next batch.
struct ClientToServer {
    std::optional<PooledBackend> backend;
    // A batch to send again (to a new backend).
    std::optional<MessageCopy> copy;
};
// Between steps: passing a backend's replies to the client.
struct ServerToClient {
    std::optional<std::uint64_t> statement_hash;
    PooledBackend backend;
    std::optional<MessageCopy> copy;
    // The wait for the backend that the client step started beside its wait
    // for the client, still outstanding: the reply completes it. Declared
    // after the backend, so that it ends before the backend goes back.
    std::unique_ptr<StreamReadable> backend_wait;
};
struct Finished {};
// While a step runs, the state holds std::monostate.
using RelayState = std::variant<std::monostate, ClientToServer, ServerToClient, Finished>;

// What the relay read from its backend and has not passed on yet: kept
// across steps while a backend message is cut short (the backend sends its
// rest only after more client input, so the client is served meanwhile).
struct BackendInput {
    std::optional<async_fixed_arena::ArenaChunk> chunk;
    msg_relay::RelayBuffer buffer{std::span<std::byte>(), true};
    // Body bytes of the message being passed on that are still to come.
    std::uint64_t remaining_body = 0;

    // A message is cut short, or bytes wait that the tracker has not seen.
    bool inside_message() const noexcept { return remaining_body > 0 || buffer.readable_len() > 0; }
};

struct Relay {
    RelayArgs args;
    RelayState state = ClientToServer{};
    metrics_collector::MetricId obtain_metric{};
    metrics_collector::MetricId obtain_failed_metric{};
    // What the held backend still owes for the messages passed on to it.
    ExchangeTracker tracker;
    BackendInput backend_input;
    // The batch being sent is itself a repetition: a batch is sent again
    // at most once.
    bool repeating = false;
    // The worker the relay started on, where it goes back between exchanges
    // when a hand-off left it on a busier one; empty off the runtime.
    std::optional<std::size_t> home_worker;
    // Before this, the relay does not look at going home again.
    std::chrono::steady_clock::time_point next_home_look{};
};

// Registers the relay's two metrics ("tyrn.obtain_backend",
// "tyrn.obtain_backend_failed") and builds the relay. Cannot fail.
Relay new_relay(RelayArgs args);

// Runs the relay until the client sends Terminate (success) or it fails.
boost::asio::awaitable<errors::Result<void, RelayError>> run_relay(Relay& relay);

// Sets every one of the client's settings on a backend before the client's
// first exchange (the session's start-up): the values the backend reports
// back, or the relay's end, the client told the server's refusal (FATAL).
// In `Session` mode the relay keeps the backend; otherwise it goes back.
boost::asio::awaitable<errors::Result<SessionSettings, RelayError>> start_with_settings(Relay& relay);

// "Master" or "Replica".
std::string_view role_name(servers_pool::pool::BackendRole role) noexcept;

}  // namespace relay
