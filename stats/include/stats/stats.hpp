#pragma once
// The statistics actor: one task that owns the map of connected clients and
// the map of backend connections, fed by one unbounded channel.
//
//   stats::Stats state = stats::Stats::create();
//   auto pool_sender = state.sender();             // for registrations
//   stats::StatsHandle handle(state);              // for the control listener
//   auto actor = runtime::spawn(stats::stats_actor(std::move(state)));
//
//   auto client = co_await stats::register_client(sender, {peer});  // unregisters when dropped
//   auto backend = co_await stats::register_backend(sender, ServerState::establishing(addr));
//   backend->set_status(ServerState::waiting(addr));
//
//   co_await handle.update();  handle.clients();  handle.servers();
//
// Log target "stats".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "stats/types.hpp"

namespace stats {

struct StatsMessage;
using StatsSender = runtime::mpsc::UnboundedSender<StatsMessage>;
using StatsReceiver = runtime::mpsc::Receiver<StatsMessage>;

// The shared change counter: written by the actor only.
using ChangeCounter = std::atomic<std::size_t>;

// What the actor shares with the status cells of its backend registrations:
// `dirty` is set by a status written into a cell since the last snapshot,
// `gone` once the actor's state is released.
struct StatusCellsShared {
    std::atomic<bool> dirty{false};
    std::atomic<bool> gone{false};
};

// A backend's Waiting or Active state at its registered address, written by
// the backend's owner without a message and read by the actor when it takes
// a snapshot. Backends move between these two states on every lend, so they
// must not cost a channel message each.
struct StatusCell {
    enum Quick : std::uint8_t { None = 0, Waiting = 1, Active = 2 };

    StatusCell(connection::ConnectionAddress address, std::shared_ptr<StatusCellsShared> shared)
        : address(std::move(address)), shared(std::move(shared)) {}

    const connection::ConnectionAddress address;  // the address of the first state
    std::atomic<std::uint8_t> quick{None};        // None: the actor's map holds the state
    const std::shared_ptr<StatusCellsShared> shared;
};

// The actor is gone.
class StatsTerminated final : public errors::Error {
public:
    std::string message() const override { return "Statistics backend has terminated"; }
    std::string debug_string() const { return "Terminated"; }
};

// A client's registration; dropping it unregisters the client. Move-only.
class ClientRegistration {
public:
    ClientRegistration(std::uint64_t id, StatsSender sender);
    ClientRegistration(ClientRegistration&& other) noexcept;
    ClientRegistration& operator=(ClientRegistration&& other) noexcept;
    ClientRegistration(const ClientRegistration&) = delete;
    ClientRegistration& operator=(const ClientRegistration&) = delete;
    ~ClientRegistration();

    std::uint64_t id() const noexcept { return id_; }

    // Lets go without unregistering (the actor's own undelivered reply).
    void forget() noexcept;

private:
    void unregister() noexcept;

    std::uint64_t id_;
    std::optional<StatsSender> sender_;
};

// A backend's registration; its state follows the backend, and dropping it
// unregisters the backend. Move-only. Registrations the actor hands out
// carry a status cell: Waiting and Active at the registered address go into
// it, any other state as an UpdateBackend message.
class BackendRegistration {
public:
    BackendRegistration(std::uint64_t id, StatsSender sender, std::shared_ptr<StatusCell> cell = nullptr);
    BackendRegistration(BackendRegistration&& other) noexcept;
    BackendRegistration& operator=(BackendRegistration&& other) noexcept;
    BackendRegistration(const BackendRegistration&) = delete;
    BackendRegistration& operator=(const BackendRegistration&) = delete;
    ~BackendRegistration();

    std::uint64_t id() const noexcept { return id_; }

    // Reports the backend's new state without waiting; when the actor is gone
    // it logs "Unable to change status of a backend." and returns.
    void set_status(ServerState state) const;

    // Lets go without unregistering (the actor's own undelivered reply).
    void forget() noexcept;

private:
    void unregister() noexcept;

    std::uint64_t id_;
    // Sending does not change the registration.
    mutable std::optional<StatsSender> sender_;
    std::shared_ptr<StatusCell> cell_;
};

// Copies of both maps, keyed by registration id.
struct StatsSnapshot {
    std::map<std::uint64_t, ServerState> backends;
    std::map<std::uint64_t, ConnectionStats> clients;
};

// The actor's messages, in this order.
struct RegisterClient {
    ConnectionStats stats;
    runtime::oneshot::Sender<ClientRegistration> reply;
};
struct UnregisterClient {
    std::uint64_t id;
};
struct RegisterBackend {
    ServerState state;
    runtime::oneshot::Sender<BackendRegistration> reply;
};
struct UpdateBackend {
    std::uint64_t id;
    ServerState state;
};
struct UnregisterBackend {
    std::uint64_t id;
};
struct Snapshot {
    runtime::oneshot::Sender<StatsSnapshot> reply;
};

struct StatsMessage {
    using Variant =
        std::variant<RegisterClient, UnregisterClient, RegisterBackend, UpdateBackend, UnregisterBackend, Snapshot>;
    template <typename V>
    requires std::is_constructible_v<Variant, V&&> StatsMessage(V&& message)
        : value(std::forward<V>(message)) {}  // NOLINT: implicit on purpose

    Variant value;
};

// The actor's state: both maps, the change counter and the channel.
class Stats {
public:
    // Empty maps, counter 0, a new unbounded channel.
    static Stats create();

    Stats(Stats&&) noexcept = default;
    Stats& operator=(Stats&&) noexcept = default;

    // A new sender of the actor's channel.
    StatsSender sender() const { return sender_; }

    const std::map<std::uint64_t, ServerState>& backends() const noexcept { return backends_; }
    const std::map<std::uint64_t, ConnectionStats>& clients() const noexcept { return clients_; }
    const std::shared_ptr<ChangeCounter>& changes() const noexcept { return changes_; }
    const std::shared_ptr<StatusCellsShared>& cells_shared() const noexcept { return cells_shared_; }

    // The backend map with the states written into the status cells since.
    std::map<std::uint64_t, ServerState> current_backends() const;

    ~Stats();

private:
    Stats(StatsSender sender, StatsReceiver receiver);
    friend boost::asio::awaitable<void> stats_actor(Stats stats);
    void handle(StatsMessage message);
    void changed() noexcept;

    std::map<std::uint64_t, ServerState> backends_;
    std::map<std::uint64_t, ConnectionStats> clients_;
    std::map<std::uint64_t, std::shared_ptr<StatusCell>> cells_;
    std::shared_ptr<ChangeCounter> changes_;
    std::shared_ptr<StatusCellsShared> cells_shared_;
    StatsSender sender_;
    StatsReceiver receiver_;
    std::uint64_t next_client_id_ = 0;
    std::uint64_t next_backend_id_ = 0;
};

// Serves the channel until it ends, which it does not while the actor holds
// its own sender: the task runs until the runtime stops.
boost::asio::awaitable<void> stats_actor(Stats stats);

// Registers a client; nothing when the actor is gone.
boost::asio::awaitable<std::optional<ClientRegistration>> register_client(StatsSender sender, ConnectionStats stats);

// Registers a backend with its first state; StatsTerminated when the actor is gone.
boost::asio::awaitable<errors::Result<BackendRegistration, StatsTerminated>> register_backend(StatsSender sender,
                                                                                              ServerState state);

// The control path's view of the statistics: its own snapshot, refreshed by
// `update`. Copies refresh on their own.
class StatsHandle {
public:
    using Clock = std::function<runtime::Instant()>;

    // A snapshot can be skipped only after this long without a change.
    static constexpr std::chrono::seconds refresh_interval{5};

    // Copies of both maps as they are now; the steady clock, or `clock` in tests.
    explicit StatsHandle(const Stats& stats);
    StatsHandle(const Stats& stats, Clock clock);

    // Asks the actor for a new snapshot unless the last refresh is at least
    // 5 seconds old and nothing changed since (no message, no status cell). When the actor is gone, logs
    // "Statistics update failed: Statistics backend has terminated" and keeps
    // the old snapshot.
    boost::asio::awaitable<void> update();

    // The snapshot in map order.
    std::vector<ConnectionStats> clients() const;
    std::vector<ServerState> servers() const;

private:
    std::map<std::uint64_t, ServerState> backends_;
    std::map<std::uint64_t, ConnectionStats> clients_;
    StatsSender sender_;
    std::size_t seen_changes_;
    std::shared_ptr<ChangeCounter> changes_;
    std::shared_ptr<StatusCellsShared> cells_shared_;
    runtime::Instant last_refresh_;
    Clock clock_;
};

}  // namespace stats
