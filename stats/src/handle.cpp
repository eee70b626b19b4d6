/*
 * Gives a reader its own copy of the clients and backends and refreshes it on request. The
 * constructor reads the Stats object directly, so a handle has to be made before that object moves
 * into its actor. After that, update() asks the actor for a snapshot over the channel, while
 * clients() and servers() just copy out what the last answered request left.
 */
#include "logging/logger.hpp"
#include "stats/stats.hpp"

namespace stats {

StatsHandle::StatsHandle(const Stats& stats) : StatsHandle(stats, [] { return runtime::Clock::now(); }) {}

StatsHandle::StatsHandle(const Stats& stats, Clock clock)
    : backends_(stats.current_backends()),
      clients_(stats.clients()),
      sender_(stats.sender()),
      seen_changes_(stats.changes()->load(std::memory_order_acquire)),
      changes_(stats.changes()),
      cells_shared_(stats.cells_shared()),
      clock_(std::move(clock)) {
    last_refresh_ = clock_();
}

boost::asio::awaitable<void> StatsHandle::update() {
    const std::size_t current = changes_->load(std::memory_order_acquire);
    const runtime::Instant now = clock_();
    const bool cells_changed = cells_shared_->dirty.load(std::memory_order_acquire);
    // Skips only if the interval has passed since the last request and neither the counter nor the
    // dirty flag shows a change.
    if (now - last_refresh_ >= refresh_interval && current == seen_changes_ && !cells_changed) {
        co_return;
    }
    // Moves on before the reply, so a failed request restarts the interval too.
    last_refresh_ = now;
    seen_changes_ = current;

    auto [reply_tx, reply_rx] = runtime::oneshot::channel<StatsSnapshot>();
    Snapshot request{std::move(reply_tx)};
    if (sender_.send(StatsMessage(std::move(request)))) {
        auto reply = co_await reply_rx.recv();
        if (reply) {
            backends_ = std::move(reply->backends);
            clients_ = std::move(reply->clients);
            co_return;
        }
    }
    TYRN_LOG_ERROR("stats", "Statistics update failed: {}", StatsTerminated());
}

std::vector<ConnectionStats> StatsHandle::clients() const {
    std::vector<ConnectionStats> out;
    out.reserve(clients_.size());
    for (const auto& [id, stats] : clients_) {
        out.push_back(stats);
    }
    return out;
}

std::vector<ServerState> StatsHandle::servers() const {
    std::vector<ServerState> out;
    out.reserve(backends_.size());
    for (const auto& [id, state] : backends_) {
        out.push_back(state);
    }
    return out;
}

}  // namespace stats
