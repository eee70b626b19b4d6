#pragma once
// The pool's end of a primary watch: the primary as the pool last learned it
// and the watch that a cluster side (the Patroni watcher, or vintrel's
// primary watch) publishes. The watch holds the primary's address, or
// nothing once the primary is lost.
//
//   auto [sender, receiver] = runtime::watch::channel<MasterWatchValue>(primary);
//   DownReceiver down(primary, std::move(receiver));
//   if (co_await down.wait_master_down() == MasterWatchOutcome::Down) { switch over }
//
// A DownReceiver is also a select source giving a MasterWatchOutcome, so that
// the pool actor waits on it among its other events.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

using MasterWatchValue = std::optional<server::Address>;
using MasterWatchSender = runtime::watch::Sender<MasterWatchValue>;
using MasterWatchReceiver = runtime::watch::Receiver<MasterWatchValue>;

enum class MasterWatchOutcome {
    Down,    // the primary is lost (or none was held): the held primary is forgotten
    Closed,  // the watch closed while it still named the held primary, which is kept
};

class DownReceiver {
public:
    DownReceiver(std::optional<server::Address> primary, MasterWatchReceiver watch)
        : primary_(std::move(primary)), watch_(std::move(watch)) {}

    // The primary as last learned; nothing once its loss has been taken in.
    const std::optional<server::Address>& primary() const noexcept { return primary_; }

    // Completes at once with Down when no primary is held; otherwise when
    // the watch's value differs from the held primary (Down) or the watch
    // closes while it still equals it (Closed).
    boost::asio::awaitable<MasterWatchOutcome> wait_master_down();

    std::optional<MasterWatchOutcome> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx) { watch_.watch_select(ctx); }
    void unwatch_select(const runtime::SelectContext& ctx) { watch_.unwatch_select(ctx); }

private:
    std::optional<server::Address> primary_;
    MasterWatchReceiver watch_;
};

}  // namespace servers_pool::cluster
