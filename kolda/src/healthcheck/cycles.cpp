// The health check's prober and follower.
#include "kolda/healthcheck/cycles.hpp"

#include <set>

#include "errors/error_chain.hpp"
#include "kolda/healthcheck/probe.hpp"
#include "logging/logger.hpp"
#include "runtime/task.hpp"

namespace kolda::healthcheck {

namespace {

// Probes the velk nodes on a timer and reports those that failed, while a second task follows
// cluster events. The two share HealthCheckState: the events task edits the node table under its
// lock and switches the enabled flag, and the timer task reads both. Within a cycle each probe
// runs as its own task, and all results come back through one channel.
constexpr std::string_view log_target = "kolda::healthcheck";

using boost::asio::awaitable;
using state::NodeId;
using state::NodeSet;

// Nodes that asked a probe for a password and were told so in the log; a
// node leaves it when it passes again.
using PasswordWarned = std::set<NodeId>;

// A pass only clears the password warning, so a later request is logged as an error again. If a
// node asks for a password in cycles 1 and 2, passes in 3 and asks again in 4, the warning appears
// in 1, 2 and 4 but the error only in 1 and 4.
void note_result(const ProbeResult& result, const HealthCheckCfg& settings, NodeSet& failed, PasswordWarned& warned) {
    if (result.success) {
        warned.erase(result.id);
        return;
    }
    TYRN_LOG_WARN(log_target, "cheking velk on node@{} failed", result.id.value);
    failed.insert(result.id);
    if (result.asked_for_password && warned.insert(result.id).second) {
        TYRN_LOG_ERROR(log_target,
                       "velk on node@{} asks the health check for a password, and the health check sends none: "
                       "the node must admit user \"{}\" by trust from this host",
                       result.id.value, settings.db_user);
    }
}

// One cycle over the locked table: the ids whose probe failed.
awaitable<NodeSet> run_cycle(const HealthCheckState& state, const NodeTable& nodes, PasswordWarned& warned) {
    NodeSet failed;
    if (nodes.empty()) co_return failed;
    // One slot per table entry is enough for the single result of each probe, so no probe waits
    // for room. The empty table has returned already, which keeps the capacity above zero.
    auto [results, receiver] = runtime::mpsc::bounded<ProbeResult>(nodes.size());
    std::size_t started = 0;
    for (const auto& [id, node] : nodes) {
        // A skipped node is not probed and so is not reported as failed.
        if (node.role != state::NodeRole::VELK || !node.db_port) continue;
        runtime::spawn(healthcheck_probe_task(state.settings, results, node));
        ++started;
    }
    // Counts arrivals instead of waiting for the channel to close: the sender kept in this scope
    // holds it open. With five nodes of which three are probed, exactly three results are awaited.
    for (std::size_t arrived = 0; arrived < started; ++arrived) {
        auto result = co_await receiver.recv();
        if (!result) break;
        note_result(*result, *state.settings, failed, warned);
    }
    co_return failed;
}

// Additions replace the whole entry, so a repeated event is harmless, and removing an unknown id
// does nothing. A node reported down stays in the table and can be probed again. The event kinds
// handled here must match those in changes_table.
void apply_event(const cluster::NodeEvent& event, NodeTable& nodes) {
    std::visit(errors::Overloaded{
                   [&](const cluster::NodeEvent::NodeAdded& e) { nodes.insert_or_assign(e.address.id, e.address); },
                   [&](const cluster::NodeEvent::VelkNodeReady& e) { nodes.insert_or_assign(e.address.id, e.address); },
                   [&](const cluster::NodeEvent::VelkNodeDown& e) { nodes.insert_or_assign(e.address.id, e.address); },
                   [&](const cluster::NodeEvent::NodeRemoved& e) { nodes.erase(e.address.id); },
                   [](const auto&) {},
               },
               event.variant());
}

// Spares other events the wait for the table lock, which a running cycle may hold until its
// slowest probe ends.
bool changes_table(const cluster::NodeEvent& event) {
    return event.get_if<cluster::NodeEvent::NodeAdded>() || event.get_if<cluster::NodeEvent::VelkNodeReady>() ||
           event.get_if<cluster::NodeEvent::VelkNodeDown>() || event.get_if<cluster::NodeEvent::NodeRemoved>();
}

}  // namespace

awaitable<void> healthcheck_task(std::shared_ptr<HealthCheckState> state, runtime::Interval timer) {
    PasswordWarned warned;
    while (true) {
        co_await timer.tick();
        // The flag is read once per tick, so losing the leader during a cycle does not stop that
        // cycle's report.
        if (!state->enabled.load()) continue;
        bool delivered = false;
        {
            // Held until the cycle's command has gone.
            auto nodes = co_await state->nodes.lock();
            NodeSet failed = co_await run_cycle(*state, *nodes, warned);
            // A cycle without failures also sends its set, empty.
            delivered = state->commands.send(cluster::NodeCommand::SetMissingVelk{std::move(failed)}).has_value();
        }
        if (!delivered) {
            const state::NodeError stopped(state::node_error_variants::Stopped{});
            TYRN_LOG_ERROR(log_target, "error sending healthcheck result: {}", errors::ErrorChain{stopped});
            co_return;
        }
    }
}

// Events are handled one at a time, so a table change that waits for a running cycle also delays a
// LeaderLost queued behind it.
awaitable<void> healthcheck_events_task(std::shared_ptr<HealthCheckState> state, cluster::EventReceiver events) {
    while (auto event = co_await events.recv()) {
        if (changes_table(*event)) {
            auto nodes = co_await state->nodes.lock();
            apply_event(*event, *nodes);
        } else if (event->get_if<cluster::NodeEvent::LeaderLost>()) {
            state->enabled.store(false);
        } else if (event->get_if<cluster::NodeEvent::LeaderChanged>()) {
            state->enabled.store(true);
        }
    }
}

// The interval is read and the first task gets its copy of the pointer before the second task
// takes the original by move.
void spawn_healthcheck(std::shared_ptr<HealthCheckState> state, cluster::EventReceiver events) {
    runtime::Interval timer(std::chrono::duration_cast<runtime::Duration>(state->settings->interval.to_nanoseconds()));
    runtime::spawn(healthcheck_task(state, std::move(timer)));
    runtime::spawn(healthcheck_events_task(std::move(state), std::move(events)));
}

}  // namespace kolda::healthcheck
