#pragma once
// The health check's two tasks over its shared state:
//   the prober   at every tick of the cycle timer (first at once, then every
//                `interval` on a fixed schedule) probes every database node
//                of the table that has a database port, all at once, and
//                sends the ids that failed as SetMissingVelk, also when none
//                did; it ends when that send fails (the node has stopped).
//   the follower applies the forwarded cluster events to the node table and
//                to the on/off flag; it ends with the event channel.
// The prober holds the table's lock for a whole cycle, so an event that
// arrives meanwhile is applied after the cycle's command has gone. Log
// target kolda::healthcheck.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kolda/healthcheck/state.hpp"
#include "kolda/state/commands.hpp"
#include "runtime/time.hpp"

namespace kolda::healthcheck {

// Starts the prober and the follower, detached.
void spawn_healthcheck(std::shared_ptr<HealthCheckState> state, cluster::EventReceiver events);

// The prober, on a timer whose period is the settings' interval.
boost::asio::awaitable<void> healthcheck_task(std::shared_ptr<HealthCheckState> state, runtime::Interval timer);

// The follower.
boost::asio::awaitable<void> healthcheck_events_task(std::shared_ptr<HealthCheckState> state,
                                                     cluster::EventReceiver events);

}  // namespace kolda::healthcheck
