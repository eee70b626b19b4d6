/*
 * Holds the actor side of the statistics: one task owns the client and backend maps and changes
 * them as messages arrive, one at a time. register_client() and register_backend() send a request
 * with a one-shot reply channel and get back a registration, whose destructor later sends the
 * matching unregister message. Waiting and Active can bypass the channel through a status cell
 * shared with the registration, and a snapshot lays those cells over the map. A change counter and
 * a dirty flag tell handles that something moved.
 */
#include "stats/stats.hpp"

#include "errors/variant_error.hpp"
#include "logging/logger.hpp"

namespace stats {

namespace {
constexpr const char* log_target = "stats";
}  // namespace

Stats::Stats(StatsSender sender, StatsReceiver receiver)
    : changes_(std::make_shared<ChangeCounter>(0)),
      cells_shared_(std::make_shared<StatusCellsShared>()),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)) {}

// Setting `gone` makes set_status() warn instead of writing a cell that no snapshot will read. The
// null check keeps an object whose pointer was moved away from raising the flag.
Stats::~Stats() {
    if (cells_shared_) {
        cells_shared_->gone.store(true, std::memory_order_release);
    }
}

// The map holds the last state that came by message; a cell showing Waiting or Active overrides it
// in the copy. A backend registered as Establishing whose cell says Active comes out as Active,
// while backends_ still says Establishing.
std::map<std::uint64_t, ServerState> Stats::current_backends() const {
    std::map<std::uint64_t, ServerState> out = backends_;
    for (const auto& [id, cell] : cells_) {
        const auto quick = cell->quick.load(std::memory_order_seq_cst);
        auto found = out.find(id);
        if (quick == StatusCell::None || found == out.end()) {
            continue;
        }
        found->second = quick == StatusCell::Waiting ? ServerState::waiting(cell->address)
                                                     : ServerState::active(cell->address);
    }
    return out;
}

Stats Stats::create() {
    auto [sender, receiver] = runtime::mpsc::unbounded<StatsMessage>();
    return Stats(std::move(sender), std::move(receiver));
}

void Stats::changed() noexcept { changes_->fetch_add(1, std::memory_order_acq_rel); }

void Stats::handle(StatsMessage message) {
    std::visit(errors::Overloaded{
                   [this](RegisterClient& m) {
                       const std::uint64_t id = next_client_id_++;
                       clients_.insert_or_assign(id, std::move(m.stats));
                       auto sent = m.reply.send(ClientRegistration(id, sender_));
                       if (!sent) {
                           TYRN_LOG_WARN(log_target, "Unable to send client registration");
                           clients_.erase(id);
                           // The id can be handed back because no other message is handled in
                           // between, so no later id has been given out.
                           --next_client_id_;
                           // The failed send returns the registration. Unless forgotten, its
                           // destructor would queue an UnregisterClient for an id that the next
                           // client may already have.
                           sent.error().forget();
                           return;
                       }
                       changed();
                   },
                   [this](UnregisterClient& m) {
                       clients_.erase(m.id);
                       changed();
                   },
                   [this](RegisterBackend& m) {
                       const std::uint64_t id = next_backend_id_++;
                       auto cell = std::make_shared<StatusCell>(m.state.address(), cells_shared_);
                       backends_.insert_or_assign(id, std::move(m.state));
                       // The map and the registration share one cell: the holder writes it,
                       // current_backends() reads it.
                       cells_.insert_or_assign(id, cell);
                       auto sent = m.reply.send(BackendRegistration(id, sender_, std::move(cell)));
                       if (!sent) {
                           TYRN_LOG_WARN(log_target, "Unable to send backend registration");
                           backends_.erase(id);
                           cells_.erase(id);
                           --next_backend_id_;
                           sent.error().forget();
                           return;
                       }
                       changed();
                   },
                   [this](UpdateBackend& m) {
                       // set_status() has already reset the cell to None, so this state shows
                       // until the cell is written again.
                       backends_.insert_or_assign(m.id, std::move(m.state));
                       changed();
                   },
                   [this](UnregisterBackend& m) {
                       backends_.erase(m.id);
                       cells_.erase(m.id);
                       changed();
                   },
                   [this](Snapshot& m) {
                       StatsSnapshot snapshot;
                       // Cleared before the cells are read: a later write sets it again.
                       cells_shared_->dirty.store(false, std::memory_order_seq_cst);
                       snapshot.backends = current_backends();
                       snapshot.clients = clients_;
                       if (!m.reply.send(std::move(snapshot))) {
                           TYRN_LOG_WARN(log_target, "Unable to send snapshot");
                       }
                   },
               },
               message.value);
}

boost::asio::awaitable<void> stats_actor(Stats stats) {
    for (;;) {
        std::optional<StatsMessage> message = co_await stats.receiver_.recv();
        if (!message) {
            co_return;
        }
        stats.handle(std::move(*message));
    }
}

boost::asio::awaitable<std::optional<ClientRegistration>> register_client(StatsSender sender, ConnectionStats stats) {
    auto [reply_tx, reply_rx] = runtime::oneshot::channel<ClientRegistration>();
    RegisterClient request{std::move(stats), std::move(reply_tx)};
    if (!sender.send(StatsMessage(std::move(request)))) {
        co_return std::nullopt;
    }
    // No reply means the request was dropped unanswered, which counts the same as a closed channel
    // above.
    auto reply = co_await reply_rx.recv();
    if (!reply) {
        co_return std::nullopt;
    }
    // Dropping the registration unregisters the client, so the caller has to keep it for as long
    // as the client should be listed.
    co_return std::move(*reply);
}

boost::asio::awaitable<errors::Result<BackendRegistration, StatsTerminated>> register_backend(StatsSender sender,
                                                                                              ServerState state) {
    auto [reply_tx, reply_rx] = runtime::oneshot::channel<BackendRegistration>();
    RegisterBackend request{std::move(state), std::move(reply_tx)};
    if (!sender.send(StatsMessage(std::move(request)))) {
        co_return std::unexpected(StatsTerminated());
    }
    auto reply = co_await reply_rx.recv();
    if (!reply) {
        co_return std::unexpected(StatsTerminated());
    }
    co_return std::move(*reply);
}

}  // namespace stats
