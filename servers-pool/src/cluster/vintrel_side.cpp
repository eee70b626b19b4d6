// The pool's vintrel side: the joined membership's watches and the joins that run beside the actor.
#include "servers_pool/cluster/vintrel_side.hpp"

#include <fmt/format.h>

#include "servers_pool/duration_text.hpp"
#include "logging/logger.hpp"
#include "runtime/random.hpp"

namespace servers_pool::cluster {

namespace {

// Runs the pool's part of a vintrel membership in two layers. VintrelSide reads the channels of
// one joined node and turns their changes into events; VintrelCluster owns that side, or the join
// task that is to bring one. A side that ends is dropped by rejoin or restart, which start a join
// in the background, and poll_select delivers its outcome as Joined or JoinFailed. A failed join
// starts the next one itself after a back-off wait, so the pool only has to keep polling.
constexpr const char* log_target = "servers_pool::cluster::vintrel";
// Has to match the cases of poll_one, whose default stands for the last source.
constexpr std::size_t source_count = 3;  // primary, replicas, read-only list

std::string set_text(const ReadonlySet& set) { return fmt::format("{{{}}}", fmt::join(set, ", ")); }

VintrelEvent event_of(VintrelEventKind kind) { return VintrelEvent{kind, {}, std::nullopt, {}}; }

// The body of a join task: the old membership's end (bounded), the wait of
// the back-off, then the join.
boost::asio::awaitable<VintrelJoinResult> join_task(VintrelJoin join, config::VintrelConfig settings,
                                                    std::optional<MasterWatchReceiver> old_membership,
                                                    runtime::Duration wait) {
    // Waits for the old node to leave first, so that the same pool is not in the cluster twice.
    // The wait is bounded, because a node that hangs must not block the new join for good.
    if (old_membership) {
        const bool left = co_await wait_watch_closed(std::move(*old_membership), old_membership_limit);
        if (!left) {
            TYRN_LOG_WARN(log_target, "the stopped node has not left vintrel within {}; joining all the same",
                          debug_duration(old_membership_limit));
        }
    }
    if (wait > runtime::Duration::zero()) {
        co_await runtime::sleep(wait);
    }
    VintrelJoinResult joined = co_await join(settings);
    co_return joined;
}

}  // namespace

// The handle's receiver is copied for down_ and then moved into primary_watch_, so down_ has to be
// initialised first. The declaration order of the members decides that, not this list.
VintrelSide::VintrelSide(VintrelHandle handle)
    : down_(handle.primary, handle.primary_receiver),
      primary_watch_(std::move(handle.primary_receiver)),
      replicas_(std::move(handle.replica_receiver)),
      readonly_watch_(std::move(handle.readonly_receiver)),
      readonly_(std::move(handle.readonly)),
      commands_(std::move(handle.commands)) {}

boost::asio::awaitable<errors::Result<server::Address, VintrelStopped>> VintrelSide::find_primary() {
    for (;;) {
        // Marks the value as seen before testing it, so that the wait below wakes only for a newer
        // one and no change falls between the two.
        std::optional<server::Address> current = *primary_watch_.borrow_and_update();
        if (current) {
            // Rearms the loss detection for the primary found; the previous receiver has no
            // primary left once it has reported Down.
            down_ = DownReceiver(current, primary_watch_);
            co_return std::move(*current);
        }
        auto changed = co_await primary_watch_.changed();
        if (!changed) {
            // The channel closed with no primary in it, so none can come from this membership any
            // more.
            co_return std::unexpected(VintrelStopped());
        }
    }
}

VintrelReplicaSet VintrelSide::replica_set() const { return *replicas_.borrow(); }

bool VintrelSide::is_read_only(std::uint64_t hash) const {
    // The cluster writes its hashes signed; ours are the same 64 bits unsigned.
    return readonly_.contains(static_cast<std::int64_t>(hash)) && !not_read_only_.contains(hash);
}

void VintrelSide::mark_not_read_only(std::uint64_t hash) { not_read_only_.insert(hash); }

MasterWatchReceiver VintrelSide::stop() {
    // A node that has stopped already has closed its channel: nothing to tell it.
    (void)commands_.send(kolda::cluster::NodeCommand(kolda::cluster::NodeCommand::Stop{}));
    // Hands out a copy of the watch; its closing is how the caller learns that the node is gone.
    return primary_watch_;
}

std::optional<VintrelEvent> VintrelSide::poll_one(std::size_t source) {
    switch (source) {
        case 0: {
            if (!down_.primary()) {
                // Lost and not found again (a switch-over given up): only
                // the watch's end is news now.
                if (!primary_watch_.has_changed()) {
                    return event_of(VintrelEventKind::Terminated);
                }
                return std::nullopt;
            }
            auto outcome = down_.poll_select(runtime::SelectContext{});
            if (!outcome) {
                return std::nullopt;
            }
            return event_of(*outcome == MasterWatchOutcome::Down ? VintrelEventKind::MasterDown
                                                                 : VintrelEventKind::Terminated);
        }
        case 1: {
            if (replicas_stale_) {
                // Cleared together with any unseen change, so the mark and a real change at the
                // same time give one event, not two.
                replicas_stale_ = false;
                (void)replicas_.borrow_and_update();
                return VintrelEvent{VintrelEventKind::ReplicasUpdated, replica_set(), std::nullopt, {}};
            }
            auto changed = replicas_.poll_select(runtime::SelectContext{});
            if (!changed) {
                return std::nullopt;
            }
            // A closed channel means that the watch task has ended, so this source reports the end
            // of the membership just as the others do.
            if (!*changed) {
                return event_of(VintrelEventKind::Terminated);
            }
            return VintrelEvent{VintrelEventKind::ReplicasUpdated, replica_set(), std::nullopt, {}};
        }
        default: {
            auto changed = readonly_watch_.poll_select(runtime::SelectContext{});
            if (!changed) {
                return std::nullopt;
            }
            if (!*changed) {
                return event_of(VintrelEventKind::Terminated);
            }
            // Replaces the cluster's list only. The hashes put in by mark_not_read_only stay, so a
            // new list does not make them read-only again.
            readonly_ = *readonly_watch_.borrow();
            TYRN_LOG_INFO(log_target, "readonly statements updated: {}", set_text(readonly_));
            // Taken in: the wait goes on.
            return std::nullopt;
        }
    }
}

std::optional<VintrelEvent> VintrelSide::poll_select(const runtime::SelectContext&) {
    // Starts at a random source so that a busy one cannot keep the others from being heard. From
    // start 2 the order is 2, 0, 1.
    const std::size_t start = runtime::random_below(source_count);
    for (std::size_t k = 0; k < source_count; ++k) {
        if (auto event = poll_one((start + k) % source_count)) {
            return event;
        }
    }
    return std::nullopt;
}

void VintrelSide::watch_select(const runtime::SelectContext& ctx) {
    down_.watch_select(ctx);
    // Registered besides down_, because once the primary is lost poll_one looks at this watch for
    // the end of the membership.
    primary_watch_.watch_select(ctx);
    replicas_.watch_select(ctx);
    readonly_watch_.watch_select(ctx);
}

void VintrelSide::unwatch_select(const runtime::SelectContext& ctx) {
    down_.unwatch_select(ctx);
    primary_watch_.unwatch_select(ctx);
    replicas_.unwatch_select(ctx);
    readonly_watch_.unwatch_select(ctx);
}

boost::asio::awaitable<bool> wait_watch_closed(MasterWatchReceiver watch, runtime::Duration limit) {
    // One deadline for the whole loop; set inside it, each change of primary would extend the
    // wait.
    runtime::Sleep deadline(limit);
    for (;;) {
        auto first = co_await runtime::select(watch, deadline);
        if (first.index() == 1) {
            co_return false;
        }
        // Only a closed channel counts as having left. A changed value merely starts the next
        // wait.
        if (!std::get<0>(first)) {
            co_return true;
        }
    }
}

VintrelCluster::VintrelCluster(config::VintrelConfig settings, VintrelJoin join)
    : settings_(std::move(settings)), join_(std::move(join)) {}

void VintrelCluster::adopt(VintrelHandle handle) {
    // A join still running must not deliver a second membership over the one adopted here.
    joining_.abort_all();
    joining_ = runtime::TaskSet<VintrelJoinResult>();
    side_.emplace(std::move(handle));
}

// While no side is joined, the last known replicas are given, so a rejoin does not make the set
// look empty.
VintrelReplicaSet VintrelCluster::replica_set() const { return side_ ? side_->replica_set() : last_replicas_; }

void VintrelCluster::mark_replicas_stale() noexcept {
    if (side_) {
        side_->mark_replicas_stale();
    }
}

boost::asio::awaitable<errors::Result<server::Address, VintrelStopped>> VintrelCluster::find_primary() {
    if (!side_) {
        co_return std::unexpected(VintrelStopped());
    }
    co_return co_await side_->find_primary();
}

void VintrelCluster::drop_side() {
    if (side_) {
        // Saved before the side goes, for replica_set to answer with until the next join succeeds.
        last_replicas_ = side_->replica_set();
        side_.reset();
    }
}

// For a membership that has already ended: no stop is sent and nothing is waited for. The back-off
// starts anew, so the waits of earlier failures do not count.
void VintrelCluster::rejoin(const back_off::BackOffConfig& back_off) {
    drop_side();
    back_off_ = back_off::new_back_off(back_off);
    start_join(std::nullopt, runtime::Duration::zero());
}

void VintrelCluster::restart(config::VintrelConfig settings, const back_off::BackOffConfig& back_off) {
    std::optional<MasterWatchReceiver> old_membership;
    if (side_) {
        // Has to precede drop_side, which destroys the side that sends the stop. The watch kept
        // here lets the join task see the old node leave.
        old_membership = side_->stop();
    }
    drop_side();
    settings_ = std::move(settings);
    back_off_ = back_off::new_back_off(back_off);
    start_join(std::move(old_membership), runtime::Duration::zero());
}

void VintrelCluster::start_join(std::optional<MasterWatchReceiver> old_membership, runtime::Duration wait) {
    joining_ = runtime::TaskSet<VintrelJoinResult>();  // ends a join still running
    // The task gets copies of the join function and the settings, so it does not depend on this
    // object staying in place or unchanged.
    joining_.spawn(join_task(join_, settings_, std::move(old_membership), wait));
}

std::optional<VintrelEvent> VintrelCluster::take_join_result(
    errors::Result<VintrelJoinResult, runtime::JoinError> ended) {
    // The outer result tells whether the task ran to its end, the inner one whether the join
    // succeeded.
    if (ended && *ended) {
        side_.emplace(std::move(**ended));
        return event_of(VintrelEventKind::Joined);
    }
    std::optional<errors::BoxedError> failure;
    if (ended) {
        failure.emplace(ClusterInitError(cluster_init_error_variants::Vintrel{std::move(ended->error())}));
    } else {
        failure.emplace(std::move(ended.error()));  // a join that panicked
    }
    // Takes the next wait from the back-off, uses it for the new join and puts it in the event, so
    // the reported retry time is the real one.
    const runtime::Duration wait = back_off::back_off_retry(back_off_);
    VintrelEvent failed{VintrelEventKind::JoinFailed, {}, std::move(failure), wait};
    // The next attempt is already scheduled when the event goes out; the receiver must not start
    // one for it.
    start_join(std::nullopt, wait);
    return failed;
}

std::optional<VintrelEvent> VintrelCluster::poll_select(const runtime::SelectContext& ctx) {
    if (side_) {
        return side_->poll_select(ctx);
    }
    // An empty set means that no join was started, so there is nothing to report.
    if (joining_.empty()) {
        return std::nullopt;
    }
    auto ended = joining_.poll_select(ctx);
    if (!ended || !*ended) {
        return std::nullopt;
    }
    return take_join_result(std::move(**ended));
}

void VintrelCluster::watch_select(const runtime::SelectContext& ctx) {
    if (side_) {
        side_->watch_select(ctx);
    } else {
        joining_.watch_select(ctx);
    }
}

void VintrelCluster::unwatch_select(const runtime::SelectContext& ctx) {
    if (side_) {
        side_->unwatch_select(ctx);
    }
    // Done even with a side present: a join that ended since watch_select has put a side in place,
    // while the registration was made on the task set.
    joining_.unwatch_select(ctx);
}

}  // namespace servers_pool::cluster
