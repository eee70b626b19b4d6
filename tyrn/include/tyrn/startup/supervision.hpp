#pragma once
// The watch over the four long-lived tasks once start-up is done: the first
// to end decides how the process ends.

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/pool/pool_run.hpp"
#include "tyrn/control/listener.hpp"
#include "tyrn/incoming_helper/incoming_task.hpp"

namespace tyrn::startup {

// In the order the fair wait goes round.
struct SupervisedTasks {
    runtime::JoinHandle<errors::Result<void, incoming_helper::IncomingError>> incoming;
    runtime::JoinHandle<errors::Result<void, control::ControlsError>> control_listener;
    runtime::JoinHandle<void> stats;
    runtime::JoinHandle<servers_pool::pool::PoolActorResult> pool;
};

// Waits for the first task to end. A task that was cancelled or panicked,
// or ended with its own error, ends the process with that error. After a
// normal end the pool actor is awaited, and an abnormal end of it is logged
// ("Servers pool task spawn failed: {}") and returned too. A normal end that
// nobody asked for (the shutdown watch closed without being signalled, as
// when Ctrl-C can't be caught) is "Stopped without a shutdown request".
// `stop_requested` is a receiver of the shutdown watch that has seen nothing.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> supervise(
    SupervisedTasks tasks, runtime::watch::Receiver<std::monostate> stop_requested);

}  // namespace tyrn::startup
